import './styles/tokens.css'
import './styles/base.css'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'

// The bubble window has an entry of its own (bubble.html, src/bubble.ts).
const app = createApp(App)
app.use(createPinia())
app.mount('#app')
