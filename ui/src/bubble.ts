import './styles/tokens.css'
import './styles/base.css'
import { createApp } from 'vue'
import BubbleApp from './BubbleApp.vue'

createApp(BubbleApp).mount('#app')
