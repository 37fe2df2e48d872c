import './styles/tokens.css'
import './styles/base.css'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import BubbleApp from './BubbleApp.vue'

const isBubble = new URLSearchParams(window.location.search).get('window') === 'bubble'
const app = createApp(isBubble ? BubbleApp : App)
app.use(createPinia())
app.mount('#app')
