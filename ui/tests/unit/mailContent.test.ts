import { describe, expect, it } from 'vitest'
import { attachmentDisplayName, decodeHtmlEntities, headerText, parseRecipient, segmentMailBody, splitAddressList, splitExtension } from '../../src/utils/mailContent'

describe('decodeHtmlEntities', () => {
  const cases: Array<[string, string]> = [
    ['', ''],
    ['no entities here', 'no entities here'],
    ['&amp;lt;', '&lt;'],
    ['&#x41;&#65;', 'AA'],
    ['&NBSP;', '&NBSP;'],
    ['&#99999999;', '&#99999999;'],
    ['&#x1F600;', '\u{1F600}'],
    ['&#1a;', '&#1a;'],
    ['a&nbsp;b &lt;c&gt; &quot;d&quot; &apos;e&apos;', 'a b <c> "d" \'e\''],
    ['&#;', '&#;'],
  ]
  it.each(cases)('%j decodes to %j', (input, expected) => {
    expect(decodeHtmlEntities(input)).toBe(expected)
  })
})

describe('parseRecipient', () => {
  const cases: Array<[string, string, string]> = [
    ['', '', ''],
    ['a@x.com', 'a@x.com', 'a@x.com'],
    ['周启明 <zhou@example.org>', '周启明', 'zhou@example.org'],
    ['"Doe, John" <john@x.com>', 'Doe, John', 'john@x.com'],
    ['Doe, John <john@x.com>', 'Doe, John', 'john@x.com'],
    ['<bare@x.com>', 'bare@x.com', 'bare@x.com'],
    ['  Ann   < ann@x.com >  ', 'Ann', 'ann@x.com'],
    ['"" <q@x.com>', 'q@x.com', 'q@x.com'],
  ]
  it.each(cases)('%j gives name %j and address %j', (raw, name, address) => {
    const parsed = parseRecipient(raw)
    expect(parsed).toEqual({ raw, name, address })
  })
})

describe('splitAddressList', () => {
  const cases: Array<[string, string[]]> = [
    ['a, b; c\nd', ['a', 'b', 'c', 'd']],
    [' , ;\n', []],
    ['"Doe, John" <john@x.com>, ann@x.com', ['"Doe, John" <john@x.com>', 'ann@x.com']],
    ['Doe, John <john@x.com>; ann@x.com', ['Doe, John <john@x.com>', 'ann@x.com']],
    ['Zhang <z@x.com>, Li, Wei <w@x.com>', ['Zhang <z@x.com>', 'Li, Wei <w@x.com>']],
    ['<odd,one@x.com>', ['<odd,one@x.com>']],
  ]
  it.each(cases)('%j splits into %j', (text, expected) => {
    expect(splitAddressList(text)).toEqual(expected)
  })
})

describe('segmentMailBody', () => {
  interface Case {
    name: string
    text: string | null
    body: string
    quote?: string
    header?: Array<[string, string]>
    quoteBody?: string
    signature?: string
  }
  const cases: Case[] = [
    { name: 'missing text', text: null, body: '' },
    { name: 'plain reply', text: 'Hello\n\nSee you', body: 'Hello\nSee you' },
    {
      name: 'one-line chain split before the dash mark',
      text: 'Thanks, see below -----Original Message----- From: Ann <ann@x.com> Sent: Monday Subject: plan details here',
      body: 'Thanks, see below',
      quote: '-----Original Message----- \nFrom: Ann <ann@x.com> \nSent: Monday \nSubject: plan details here',
      header: [['发件人', 'Ann <ann@x.com>'], ['发送时间', 'Monday'], ['主题', 'plan details here']],
      quoteBody: '',
    },
    { name: 'one quoted line stays in the body', text: 'Reply\n> only one', body: 'Reply\n> only one' },
    {
      name: 'two quoted lines start the quote at the first',
      text: 'Reply\n> one\n> two',
      body: 'Reply',
      quote: '> one\n> two',
      quoteBody: '> one\n> two',
    },
    {
      name: 'quoted lines broken by text do not count',
      text: 'Reply\n> one\nmiddle\n> two',
      body: 'Reply\n> one\nmiddle\n> two',
    },
    {
      name: 'On … wrote: starts the quote',
      text: 'Sure.\nOn Mon, Ann wrote:\n> old text',
      body: 'Sure.',
      quote: 'On Mon, Ann wrote:\n> old text',
      quoteBody: 'On Mon, Ann wrote:\n> old text',
    },
    {
      name: 'Chinese header chain with entities',
      text: '好的&nbsp;收到\n发件人：张三 &lt;z@x.com&gt;\n主题：周报\n正文内容',
      body: '好的 收到',
      quote: '发件人：张三 <z@x.com>\n主题：周报\n正文内容',
      header: [['发件人', '张三 <z@x.com>'], ['主题', '周报']],
      quoteBody: '正文内容',
    },
    { name: '"-- " line starts the signature', text: 'Body\n-- \nAnn\nACME', body: 'Body', signature: '-- \nAnn\nACME' },
    { name: '"---" is no signature delimiter', text: 'Body\n---\nAnn', body: 'Body\n---\nAnn' },
    { name: 'two contact lines form a signature', text: 'Body\nAnn\nTel: 1\nFax: 2', body: 'Body\nAnn', signature: 'Tel: 1\nFax: 2' },
    { name: 'one contact line alone does not', text: 'Body\nTel: 1', body: 'Body\nTel: 1' },
    {
      name: 'spaced Chinese field counts; trailing non-field lines join the signature',
      text: 'Body\n地 址：x\n电话：2\n谢谢',
      body: 'Body',
      signature: '地 址：x\n电话：2\n谢谢',
    },
    {
      name: 'a body of only a quoted chain falls back to the whole text',
      text: '> a\n\n> b',
      body: '> a\n\n> b',
    },
    { name: 'CRLF endings', text: 'Line one\r\nLine two\rLine three', body: 'Line one\nLine two\nLine three' },
  ]
  it.each(cases)('$name', (c) => {
    const s = segmentMailBody(c.text)
    expect(s.body).toBe(c.body)
    expect(s.quote).toBe(c.quote ?? '')
    expect(s.quoteHeader.map((f) => [f.label, f.value])).toEqual(c.header ?? [])
    expect(s.quoteBody).toBe(c.quoteBody ?? '')
    expect(s.signature).toBe(c.signature ?? '')
  })
})

describe('attachmentDisplayName', () => {
  it.each([
    ['right-to-left override', 'invoice\u202Efdp.exe', 'invoicefdp.exe'],
    ['marks and isolates', '\u200Ere\u2067port\u2069\u200F.pdf', 'report.pdf'],
    ['zero-width characters', 'a\u200Bb\u200Cc\u200Dd\u2060e\uFEFF.txt', 'abcde.txt'],
    ['a plain name', '报价 v1.2.pdf', '报价 v1.2.pdf'],
    ['ideographic spaces padding the extension away', 'invoice.pdf\u3000\u3000\u3000\u3000.exe', 'invoice.pdf .exe'],
    ['blank braille and Hangul fillers', 'invoice.pdf\u2800\u2800\u3164\u3164\u115F\u1160\uFFA0.exe', 'invoice.pdf.exe'],
    ['line separators, soft hyphens, tag characters', 'a\u2028\u2029b\u00ADc\u{E0041}\u{E007F}.scr', 'a bc.scr'],
    ['control characters', 'a\u0001b\u0085c.txt', 'abc.txt'],
    ['variation selectors', 'pay\uFE0Fpal\uFE00\u{E0100}\u{E01EF}.pdf', 'paypal.pdf'],
    ['interlinear annotation marks', '\uFFF9pay\uFFFApal\uFFFB.pdf', 'paypal.pdf'],
    ['musical formatting marks', 'pay\u{1D173}pal\u{1D17A}.pdf', 'paypal.pdf'],
    ['Arabic number signs', '\u0600\u0601pay\u0605pal.pdf', 'paypal.pdf'],
    ['a long run of combining marks cut to three', `Z${'\u0301'.repeat(60)}oe.pdf`, 'Z\u0301\u0301\u0301oe.pdf'],
    ['a letter with two marks kept', 'Vie\u0302\u0323t.pdf', 'Vie\u0302\u0323t.pdf'],
    ['none', null, ''],
  ])('%s', (_name, raw, shown) => {
    expect(attachmentDisplayName(raw)).toBe(shown)
  })
})

describe('headerText', () => {
  it.each([
    ['an override reverses nothing', 'Re: \u202Egnp.exe\u202C 报价', 'Re: gnp.exe 报价'],
    ['isolates and marks', '\u2066Pay\u2069\u200EPal\u061C', 'PayPal'],
    ['padding and folding collapse to one space', '  Urgent\u3000\u3000\u3000\r\n\tnotice  ', 'Urgent notice'],
    ['a plain subject', '季度报告 Q3', '季度报告 Q3'],
    ['nothing', undefined, ''],
  ])('%s', (_name, raw, shown) => {
    expect(headerText(raw)).toBe(shown)
  })

  it('cleans both parts of a recipient and reads an empty address', () => {
    expect(parseRecipient('"Ma\u202Eyr" <m\u200Bx@x.com>')).toMatchObject({ name: 'Mayr', address: 'mx@x.com' })
    expect(parseRecipient('Postmaster <>')).toMatchObject({ name: 'Postmaster', address: '' })
  })
})

describe('splitExtension', () => {
  it.each([
    ['invoice.pdf .exe', 'invoice.pdf ', '.exe'],
    ['报价.pdf', '报价', '.pdf'],
    ['.bashrc', '.bashrc', ''],
    ['README', 'README', ''],
    ['trailing.', 'trailing.', ''],
  ])('%j', (name, stem, extension) => {
    expect(splitExtension(name)).toEqual({ stem, extension })
  })
})
