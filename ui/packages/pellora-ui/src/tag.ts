// A tag's look as classes, for `Tag` and for the rows of a long list, which draw a tag as a plain element:
// a component for each tag would cost each row as much again as its own text.

export type TagTone = 'allow' | 'block' | 'protect' | 'honey' | 'info' | 'solid' | 'default'

/** The classes of a tag of `tone`. */
export function tagClass(tone?: TagTone): string {
  return tone && tone !== 'default' ? `pel-tag pel-tag--${tone}` : 'pel-tag'
}
