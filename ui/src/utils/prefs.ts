/** Device-local preference of the runtime bar: "1" collapsed, "0" expanded. */
export const COLLAPSE_KEY = 'pellora.runtimeBarCollapsed'
