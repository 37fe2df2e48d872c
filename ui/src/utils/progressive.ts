// A long list of cards of different heights builds its first rows at once and the rest over the next
// frames, so the screen paints at once whatever the list's length (wheel and End reach every row as
// soon as it is built, within a few frames).
import { computed, onBeforeUnmount, ref, watch, type Ref } from 'vue'

export function useProgressive<T>(items: Ref<T[]>, first = 30, step = 60) {
  const limit = ref(first)
  let frame = 0
  const grow = () => {
    frame = 0
    if (limit.value >= items.value.length) return
    limit.value += step
    frame = requestAnimationFrame(grow)
  }
  watch(
    items,
    () => {
      if (frame === 0 && limit.value < items.value.length) frame = requestAnimationFrame(grow)
    },
    { immediate: true },
  )
  onBeforeUnmount(() => {
    if (frame !== 0) cancelAnimationFrame(frame)
  })
  return computed(() => (items.value.length <= limit.value ? items.value : items.value.slice(0, limit.value)))
}
