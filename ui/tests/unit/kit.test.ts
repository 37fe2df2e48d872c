import { afterEach, describe, expect, it } from 'vitest'
import { createApp, h, nextTick, type Component } from 'vue'
import { ConfirmDialog, Icon, MetricTile, Switch } from 'pellora-ui'

let cleanup: Array<() => void> = []
afterEach(() => {
  cleanup.forEach((fn) => fn())
  cleanup = []
  document.body.innerHTML = ''
})

function mount(component: Component, props: Record<string, unknown>, slots?: Record<string, () => unknown>) {
  const host = document.createElement('div')
  document.body.appendChild(host)
  const app = createApp({ render: () => h(component, props, slots) })
  app.mount(host)
  cleanup.push(() => app.unmount())
  return host
}

describe('Switch', () => {
  it('asks to toggle on click, Space and Enter, without reaching the row it sits in', () => {
    let toggles = 0
    let rowClicks = 0
    const host = document.createElement('div')
    host.addEventListener('click', () => rowClicks++)
    document.body.appendChild(host)
    const app = createApp({ render: () => h(Switch, { on: false, onToggle: () => toggles++ }) })
    app.mount(host)
    cleanup.push(() => app.unmount())
    const el = host.querySelector('[role=switch]') as HTMLElement
    el.click()
    el.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true, cancelable: true }))
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))
    expect(toggles).toBe(3)
    expect(rowClicks).toBe(0)
    expect(el.getAttribute('aria-checked')).toBe('false')
  })

  it('ignores clicks and keys while disabled', () => {
    let toggles = 0
    const host = mount(Switch, { on: true, disabled: true, onToggle: () => toggles++ })
    const el = host.querySelector('[role=switch]') as HTMLElement
    el.click()
    el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
    expect(toggles).toBe(0)
    expect(el.getAttribute('aria-disabled')).toBe('true')
  })
})

describe('ConfirmDialog', () => {
  it('cancels from the backdrop, and ignores it while busy', async () => {
    let cancels = 0
    mount(ConfirmDialog, { open: true, title: '删除邮箱', message: '确定？', onCancel: () => cancels++ })
    await nextTick()
    ;(document.querySelector('.pel-confirm') as HTMLElement).click()
    ;(document.querySelector('.pel-confirm__dialog') as HTMLElement).click()
    expect(cancels).toBe(1)
    document.body.innerHTML = ''
    cleanup.forEach((fn) => fn())
    cleanup = []
    mount(ConfirmDialog, { open: true, title: '删除邮箱', message: '确定？', busy: true, tone: 'danger', detail: '不可撤销', onCancel: () => cancels++ })
    await nextTick()
    ;(document.querySelector('.pel-confirm') as HTMLElement).click()
    expect(cancels).toBe(1)
    expect(document.querySelector('.pel-confirm__ok')?.textContent?.trim()).toBe('处理中…')
    expect(document.querySelector('[role=alertdialog]')?.getAttribute('aria-labelledby')).toBe('pel-confirm-title')
  })
})

describe('MetricTile and Icon', () => {
  it('shows a skeleton, never 0, while pending', () => {
    const host = mount(MetricTile, { label: '已扫描', value: 0, pending: true })
    expect(host.querySelector('.pel-metric__skeleton')).not.toBeNull()
    expect(host.querySelector('.pel-metric__value')?.textContent).toBe('')
    expect(host.querySelector('.pel-metric')?.getAttribute('aria-busy')).toBe('true')
  })

  it('draws nothing for an unknown name but keeps its size', () => {
    const host = mount(Icon, { name: 'download', size: 20 })
    const svg = host.querySelector('svg')!
    expect(svg.getAttribute('width')).toBe('20')
    expect(svg.querySelector('path')?.getAttribute('d')).toBe('')
  })
})
