import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import type { Plugin } from 'vite'

// The development server injects inline styles and its own client script, which the page's content
// policy refuses: it serves the page without the policy. Built pages always carry it.
function devWithoutContentPolicy(): Plugin {
  return {
    name: 'pellora-dev-without-content-policy',
    apply: 'serve',
    transformIndexHtml: (html) => html.replace(/<meta\s+http-equiv="Content-Security-Policy"[^>]*>/, ''),
  }
}

export default defineConfig({
  base: './',
  plugins: [vue(), devWithoutContentPolicy()],
  resolve: {
    alias: {
      'pellora-ui': fileURLToPath(new URL('./packages/pellora-ui/src/index.ts', import.meta.url)),
    },
  },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    // Keep every asset a file of its own: the bundle is served from memory by the shell.
    assetsInlineLimit: 0,
    // Two pages: the main window and the bubble window, which loads only what the bubble needs.
    rollupOptions: {
      input: {
        index: fileURLToPath(new URL('./index.html', import.meta.url)),
        bubble: fileURLToPath(new URL('./bubble.html', import.meta.url)),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts'],
    // The files of a worker share one page environment instead of each building its own (two thirds of
    // the run's CPU time): every file puts back what it changes on the page (its afterEach), and the
    // suite passes in any order (vitest run --sequence.shuffle).
    isolate: false,
  },
})
