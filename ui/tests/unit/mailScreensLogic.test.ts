import { describe, expect, it } from 'vitest'
import { demoDecisionRow } from '../../src/api/mockData'
import type { DecisionItemDto } from '../../src/api/types'
import { MAX_ATTACHMENT_BYTES, planAttachments, recipientSummary, replySubject, bodyPreviewLine } from '../../src/utils/compose'
import { cardSenderLabel, decisionsCsv, isInboxRow, namesAnAddress, pendingItemMatches, rowSenderLabel, senderDisplay, totalPages } from '../../src/utils/mailRows'
import { applyOverride, fallbackRatioText, formFromSettings, meterPercent, parseMentions, TASKS, tierStatusTag, updateFromForm } from '../../src/utils/settingsForm'
import { editorFromProject, emptyFocusEditor, fromLocalInput, inputFromEditor, waitingLabel } from '../../src/utils/focusEditor'
import { cleanMailMarkup, emptyBodyText, hasGeneratedText, mailFrameDocument } from '../../src/utils/mailFrame'
import { degradeReasonText, durationText, modelText, runErrorText } from '../../src/utils/aiTrace'

const MB = 1024 * 1024

describe('inbox rows', () => {
  it.each([
    ['allow', 'low', true],
    ['protect', 'important', true],
    ['protect', 'low', false],
    ['block', 'important', false],
  ])('rule %s verdict %s listed: %s', (rule, verdict, listed) => {
    expect(isInboxRow(demoDecisionRow({ rule, verdict }))).toBe(listed)
  })

  // The name the header carries, else the address alone: no name is made up from the address.
  it.each([
    ['周启明 <zhou@example.org>', '周启明'],
    ['Ann Lee <ann.lee@example.org>', 'Ann Lee'],
    ['"Doe, John" <john@x.com>', 'Doe, John'],
    ['plain@example.org', 'plain@example.org'],
    ['<foo@bar.baz>', 'foo@bar.baz'],
    ['"" <q@x.com>', 'q@x.com'],
    ['@example.org', '@example.org'],
    ['', '未知发件人'],
  ])('a row shows %j as %j', (from, label) => {
    expect(rowSenderLabel({ from })).toBe(label)
  })

  it.each([
    ['周启明 <zhou@example.org>', '周启明 <zhou@example.org>'],
    ['<foo@bar.baz>', 'foo@bar.baz'],
    ['aperson@dom.ain', 'aperson@dom.ain'],
    ['foo@bar.baz <foo@bar.baz>', 'foo@bar.baz'],
    ['', ''],
  ])('the sender line of %j reads %j', (from, text) => {
    expect(senderDisplay(from).text).toBe(text)
  })

  // A sender with an empty address shows its name; a name that is an address, or a name on mail from
  // the user's own address, shows the real address beside it.
  it.each([
    ['Postmaster <>', [], 'Postmaster', 'Postmaster', 'Postmaster'],
    ['"Jetmail System" <>', [], 'Jetmail System', 'Jetmail System', 'Jetmail System'],
    ['<>', [], '（无地址）', '（无地址）', '（无地址）'],
    ['"me@example.org" <attacker@evil.example>', ['me@example.org'], 'me@example.org <attacker@evil.example>', 'me@example.org <attacker@evil.example>', 'attacker@evil.example'],
    ['"Support team@bank" <x@evil.example>', [], 'Support team@bank <x@evil.example>', 'Support team@bank <x@evil.example>', 'x@evil.example'],
    ['Me <ME@example.org>', ['me@example.org'], 'Me <ME@example.org>', 'Me <ME@example.org>', 'ME@example.org'],
    ['Ann <ann@x.com>', ['me@example.org'], 'Ann', 'Ann <ann@x.com>', 'ann@x.com'],
    ['"Pay\u202Elapyap" <a\u200B@x.com>', [], 'Paylapyap', 'Paylapyap <a@x.com>', 'a@x.com'],
    ['"Bank\u3000\u3000\u3000\u2800Support" <b@x.com>', [], 'Bank Support', 'Bank Support <b@x.com>', 'b@x.com'],
    // a look-alike "@" in the name reads as an address too
    ['"service\uFF20paypal.com" <attacker@evil.example>', [], 'service\uFF20paypal.com <attacker@evil.example>', 'service\uFF20paypal.com <attacker@evil.example>', 'attacker@evil.example'],
    ['"ceo\uFE6Byourcompany.com" <a@evil.example>', [], 'ceo\uFE6Byourcompany.com <a@evil.example>', 'ceo\uFE6Byourcompany.com <a@evil.example>', 'a@evil.example'],
    ['"ceo\u24D0yourcompany.com" <a@evil.example>', [], 'ceo\u24D0yourcompany.com <a@evil.example>', 'ceo\u24D0yourcompany.com <a@evil.example>', 'a@evil.example'],
    ['"billing(at)bank.example" <a@evil.example>', [], 'billing(at)bank.example <a@evil.example>', 'billing(at)bank.example <a@evil.example>', 'a@evil.example'],
    ['"ceo\uFE0F\uFF20\u200Byourcompany.com" <a@evil.example>', [], 'ceo\uFF20yourcompany.com <a@evil.example>', 'ceo\uFF20yourcompany.com <a@evil.example>', 'a@evil.example'],
    ['"Cat Lee" <cat@x.com>', [], 'Cat Lee', 'Cat Lee <cat@x.com>', 'cat@x.com'],
  ])('the sender %j (own addresses %j) shows as %j in a row, %j in full, %j on a card', (from, own, rowLabel, full, card) => {
    expect(rowSenderLabel({ from }, own)).toBe(rowLabel)
    expect(senderDisplay(from).text).toBe(full)
    expect(cardSenderLabel(from)).toBe(card)
  })

  // Every form of "@" a name can pass for an address with, and names that only look close.
  it.each([
    ['ASCII', 'ceo@bank.example', true],
    ['fullwidth U+FF20', 'ceo\uFF20bank.example', true],
    ['small U+FE6B', 'ceo\uFE6Bbank.example', true],
    ['circled small a U+24D0', 'ceo\u24D0bank.example', true],
    ['circled capital A U+24B6', 'ceo\u24B6bank.example', true],
    ['negative circled A U+1F150', 'ceo\u{1F150}bank.example', true],
    ['(at)', 'ceo(at)bank.example', true],
    ['[ AT ]', 'ceo [ AT ] bank.example', true],
    ['fullwidth brackets and letters', 'ceo\uFF08\uFF41\uFF54\uFF09bank.example', true],
    ['fullwidth square brackets', 'ceo\uFF3Bat\uFF3Dbank.example', true],
    ['a word with "at" in it', 'Cat Matthews at the bank', false],
    ['plain a', 'ceo a bank.example', false],
    ['tag character U+E0040 (invisible, cleaned away)', 'ceo\u{E0040}bank.example', false],
  ])('a name with %s names an address: %j', (_form, name, expected) => {
    expect(namesAnAddress(name)).toBe(expected)
    const row = rowSenderLabel({ from: `"${name}" <a@evil.example>` })
    expect(row.endsWith('<a@evil.example>')).toBe(expected)
  })

  it('matches pending items over their non-empty texts only', () => {
    const item = { askText: 'Sign the plan', evidenceExcerpt: null, subject: 'Q3', from: 'Ann <a@x.com>' } as unknown as DecisionItemDto
    expect(pendingItemMatches(item, 'plan q3')).toBe(true)
    expect(pendingItemMatches(item, 'plan  q3')).toBe(false)
    expect(pendingItemMatches(item, 'a@x.com')).toBe(true)
  })

  it('a decision card shows the whole address', () => {
    expect(cardSenderLabel('Ann Lee <ann.lee@example.org>')).toBe('ann.lee@example.org')
    expect(cardSenderLabel('<foo@bar.baz>')).toBe('foo@bar.baz')
    expect(cardSenderLabel('')).toBe('未知发件人')
  })
})

describe('decision log', () => {
  it.each([
    [0, 1],
    [30, 1],
    [31, 2],
    [61, 3],
  ])('a total of %i gives %i pages', (total, pages) => {
    expect(totalPages(total)).toBe(pages)
  })

  it('writes the CSV with a byte-order mark, quoted cells and no final line break', () => {
    const item = {
      id: 'd1', eventId: 'e1', askText: 'Say "yes"', deadline: null, deadlineSource: 'mail_text', urgency: 'urgent',
      evidenceExcerpt: null, focusHits: [], sourceRunId: null, status: 'resolved', resolvedAt: '2026-06-01T10:00:00Z',
      createdAt: '2026-05-30T10:00:00Z', subject: 'a,b', from: 'Ann <a@x.com>', mailboxEmail: null,
    } satisfies DecisionItemDto
    expect(decisionsCsv([item])).toBe(
      '\uFEFF时间,状态,紧急程度,事项,邮件主题,发件人,原文摘录\n"2026-06-01T10:00:00Z","resolved","urgent","Say ""yes""","a,b","Ann <a@x.com>",""',
    )
  })

  it.each([
    ['equals', '=HYPERLINK("http://x.test","a")', `"'=HYPERLINK(""http://x.test"",""a"")"`],
    ['plus', '+1+cmd', `"'+1+cmd"`],
    ['minus', '-2+3', `"'-2+3"`],
    ['at', '@SUM(A1)', `"'@SUM(A1)"`],
    ['tab', '\t=1', `"'\t=1"`],
    ['carriage return', '\r=1', `"'\r=1"`],
    ['plain', 'a = b', '"a = b"'],
  ])('keeps a cell that begins as a formula (%s) as text', (_name, text, cell) => {
    const item = {
      id: 'd1', eventId: 'e1', askText: text, deadline: null, deadlineSource: 'mail_text', urgency: 'urgent',
      evidenceExcerpt: text, focusHits: [], sourceRunId: null, status: 'pending', resolvedAt: null,
      createdAt: '2026-05-30T10:00:00Z', subject: text, from: text, mailboxEmail: null,
    } satisfies DecisionItemDto
    const line = decisionsCsv([item]).split('\n').slice(1).join('\n')
    expect(line).toBe(`"2026-05-30T10:00:00Z","pending","urgent",${cell},${cell},${cell},${cell}`)
  })
})

describe('compose helpers', () => {
  it.each([
    ['RE: budget', 'RE: budget'],
    ['budget', 'Re: budget'],
    ['', 'Re: '],
  ])('reply to %j has subject %j', (subject, expected) => {
    expect(replySubject(subject)).toBe(expected)
  })

  it('skips a file above 10 MB and stops at the 20 MB total', () => {
    const plan = planAttachments([], [
      { name: 'big.bin', size: 12 * MB, type: '' },
      { name: 'a', size: 9 * MB, type: '' },
      { name: 'b', size: 9 * MB, type: '' },
      { name: 'c', size: 3 * MB, type: '' },
      { name: 'd', size: 1, type: '' },
    ])
    expect(plan).toEqual([
      { kind: 'too_large', index: 0, name: 'big.bin' },
      { kind: 'add', index: 1 },
      { kind: 'add', index: 2 },
      { kind: 'total_exceeded', index: 3 },
    ])
    const existing = [{ id: 'x', filename: 'x', contentType: '', sizeBytes: 20 * MB, dataBase64: '' }]
    expect(planAttachments(existing, [{ name: 'e', size: 1, type: '' }])).toEqual([{ kind: 'total_exceeded', index: 0 }])
    expect(planAttachments([], [{ name: 'f', size: MAX_ATTACHMENT_BYTES, type: '' }])).toEqual([{ kind: 'add', index: 0 }])
  })

  it.each([
    [[], '（无收件人）'],
    [['a@x'], 'a@x'],
    [['a@x', 'b@x'], 'a@x、b@x'],
    [['a@x', 'b@x', 'c@x'], 'a@x、b@x 等 3 人'],
  ])('outbox recipients %j read %j', (to, text) => {
    expect(recipientSummary(to)).toBe(text)
  })

  it('outbox preview collapses white space and keeps 120 characters', () => {
    expect(bodyPreviewLine(`  a\n\n b\t${'x'.repeat(200)}`)).toBe(`a b ${'x'.repeat(116)}`)
  })
})

describe('settings form', () => {
  const stored = {
    aiFastProvider: 'custom', aiFastBaseUrl: 'https://fast.example/v1', aiFastModel: 'fast-1',
    aiFastKeyMasked: 'sk-****1234', webhookMentionMobiles: ['1', '2'], aiTaskOverrides: [{ taskType: 'parse_rule', tier: 'fast', allowDegrade: false, allowEscalate: false }],
    pollSeconds: 90,
  }

  it('fills secrets empty and sends a typed key trimmed, the fast tier as the legacy fields, every other secret as none', () => {
    const { form, mentions } = formFromSettings(stored)
    expect(form.aiFastApiKey).toBe('')
    expect(form.webhookUrl).toBeNull()
    expect(mentions).toBe('1, 2')
    form.aiFastApiKey = '  sk-new  '
    const sent = updateFromForm(form, '138 139，140', false)
    expect(sent).toMatchObject({
      aiFastApiKey: 'sk-new', aiApiKey: null, aiCapableApiKey: null, aiVisionApiKey: null, webhookUrl: null, webhookSecret: null,
      aiProvider: 'custom', aiBaseUrl: 'https://fast.example/v1', aiModel: 'fast-1', webhookMentionMobiles: ['138', '139', '140'], pollSeconds: 90,
    })
    expect(Object.keys(sent)).toHaveLength(41)
    expect('aiFastKeyMasked' in sent).toBe(false)
  })

  it('sends cloudOn only when signed in', () => {
    const { form } = formFromSettings({ cloudOn: true })
    expect(updateFromForm(form, '', false).cloudOn).toBe(false)
    expect(updateFromForm(form, '', true).cloudOn).toBe(true)
  })

  it('parses mentions at commas, full-width commas and blanks', () => {
    expect(parseMentions(' 138 139，140,, ')).toEqual(['138', '139', '140'])
  })

  it('a task override: default removes it, a change without one starts from the defaults and goes last', () => {
    const parse = TASKS.find((t) => t.taskType === 'parse_rule')!
    const extract = TASKS.find((t) => t.taskType === 'extract_action')!
    const start = [{ taskType: 'parse_rule', tier: 'fast', allowDegrade: false, allowEscalate: false }]
    expect(applyOverride(start, parse, { tier: 'default' })).toEqual([])
    const added = applyOverride(start, extract, { allowDegrade: false })
    expect(added).toEqual([...start, { taskType: 'extract_action', tier: 'capable', allowDegrade: false, allowEscalate: false }])
    expect(applyOverride(added, parse, { allowEscalate: true }).map((o) => o.taskType)).toEqual(['extract_action', 'parse_rule'])
  })

  it('rounds the fallback ratio and the usage meter', () => {
    const status = { recentRunsTotal: 3, recentRunsFallback: 1 } as never
    expect(fallbackRatioText(status)).toBe('33%')
    expect(fallbackRatioText(null)).toBe('0%')
    expect(meterPercent(500, 0)).toBe(0)
    expect(meterPercent(5, 200)).toBe(3)
    expect(meterPercent(900, 100)).toBe(100)
  })

  it.each([
    [null, '读取中', 'info'],
    [{ circuitOpen: true, hasKey: true, configured: true, provider: 'x' }, '暂时停用', 'block'],
    [{ circuitOpen: false, hasKey: false, configured: false, provider: 'x' }, '未配置密钥', 'honey'],
    [{ circuitOpen: false, hasKey: false, configured: true, provider: 'local_heuristic' }, '已就绪', 'allow'],
    [{ circuitOpen: false, hasKey: true, configured: false, provider: 'x' }, '未就绪', 'honey'],
  ])('tier status %j tags %s', (status, text, tone) => {
    expect(tierStatusTag(status as never)).toEqual({ text, tone })
  })
})

describe('focus editor', () => {
  it('sends self as self_, keywords cut at commas and line breaks, an empty person value kept', () => {
    const e = { ...emptyFocusEditor(), title: '  Plan  ', keywords: '预算，OKR\nQ3' }
    expect(inputFromEditor(e)).toMatchObject({ title: 'Plan', waitingOn: { kind: 'self_' }, keywords: ['预算', 'OKR', 'Q3'], desiredOutcome: null, dueAt: null, mailboxScope: null })
    expect(inputFromEditor({ ...e, waitingKind: 'person' }).waitingOn).toEqual({ kind: 'person', value: '' })
    expect(waitingLabel({ kind: 'person', value: '' })).toBe('等某人')
    expect(waitingLabel({ kind: 'self_' })).toBe('等自己')
    expect(waitingLabel('odd')).toBe('等自己')
  })

  it('a local due time goes out as UTC and comes back as the same local text', () => {
    const iso = fromLocalInput('2026-06-30T18:00')!
    expect(iso).toBe(new Date(2026, 5, 30, 18, 0).toISOString())
    const back = editorFromProject({ id: 'f', title: 't', waitingOn: null, desiredOutcome: null, dueAt: iso, priority: 'TOP', status: 'weird', keywords: [], mailboxScope: null, createdAt: '', updatedAt: '', archivedAt: null })
    expect(back).toMatchObject({ dueAtLocal: '2026-06-30T18:00', priority: 'top', status: 'active', waitingKind: 'self' })
    expect(fromLocalInput('30/06/2026')).toBeNull()
  })
})

describe('mail frame and texts', () => {
  it('blocks remote images unless allowed, keeps the markup unchanged', () => {
    const off = mailFrameDocument('<img src="https://t.example/p.gif">', false)
    expect(off).toContain("img-src data: cid:;")
    expect(off).toContain("default-src 'none'")
    expect(off).toContain('<body><img src="https://t.example/p.gif"></body></html>')
    expect(mailFrameDocument('', true)).toContain('img-src data: https: http: cid:;')
  })

  it.each([
    ['link elements of any relation', '<link rel="preconnect" href="http://h/"><LINK rel=stylesheet href=http://h/s.css><p>x</p>', '<p>x</p>'],
    ['svg and its links', '<svg><link rel="preconnect" href="http://h/"><image href="http://h/i"></image></svg><p>x</p>', '<p>x</p>'],
    ['MathML links', '<math href="http://h/"><mi xlink:href="http://h/">x</mi></math><p>y</p>', '<p>y</p>'],
    ['meta elements of any kind', '<meta http-equiv="refresh" content="0;url=http://h/"><meta name="author" content="a"><p>x</p>', '<p>x</p>'],
    ['a base', '<base href="http://h/" target="_blank"><a href="https://h/" target="_blank">a</a>', '<a href="https://h/">a</a>'],
    ['a ping and link targets', '<a href="http://h/" ping="http://p/" target="_top">go</a><area href="https://h/" target="_parent">', '<a href="http://h/">go</a><area href="https://h/">'],
    ['a whole document', '<html><head><style>p{color:red}</style><link rel=dns-prefetch href=//h></head><body><p>x</p></body></html>', '<style>p{color:red}</style><p>x</p>'],
    ['a frame with its document', '<iframe srcdoc="<link rel=preconnect href=https://s.example/><p>in</p>"></iframe><p>out</p>', '<p>out</p>'],
    ['a frame with an address', '<iframe src="http://h/f"></iframe><frameset><frame src="http://h/g"></frameset><p>out</p>', '<p>out</p>'],
    ['a declarative shadow tree', '<div><template shadowrootmode="closed"><link rel=preconnect href="http://h/x"><p>shadow</p></template>light</div>', '<div>light</div>'],
    ['an older shadow tree attribute', '<div><template shadowroot="open"><img src="http://h/x"></template></div>', '<div></div>'],
    ['a shadow tree holding a frame', '<div><template shadowrootmode="open"><iframe srcdoc="<link rel=preconnect href=http://h/>"></iframe></template></div>', '<div></div>'],
    ['forms and media', '<form action="http://h/f"><input src="http://h/i" type="image"><button formaction="http://h/b">b</button></form><video poster="http://h/p" src="http://h/v"></video><p>x</p>', '<p>x</p>'],
    ['scripts and objects', '<script>parent.x=1</script><object data="http://h/o"></object><embed src="http://h/e"><p>x</p>', '<p>x</p>'],
    ['addresses where no picture loads', '<blockquote cite="http://h/c">q</blockquote><img src="x.gif" srcset="http://h/2x 2x" longdesc="http://h/d"><a href="javascript:alert(1)">j</a><a href="file:///etc/passwd">f</a>', '<blockquote>q</blockquote><img><a>j</a><a>f</a>'],
  ])('keeps nothing that connects on its own: %s', (_name, html, kept) => {
    expect(cleanMailMarkup(html)).toBe(kept)
    expect(mailFrameDocument(html, true)).toContain(`<body>${kept}</body>`)
  })

  it('keeps what a mail shows: text, styles, links, pictures that load under the policy, backgrounds', () => {
    const html =
      '<p style="color:red">Hello <b>world</b></p><a href="https://x.example/a?b=1&amp;c">x</a><a href="mailto:a@b.example">m</a><a href="#top">t</a>' +
      '<img src="cid:1"><img src="data:image/png;base64,AAAA" alt="d"><img src="https://t.example/p.gif"><table background="https://t.example/bg.png"><tbody><tr><td>c</td></tr></tbody></table>'
    expect(cleanMailMarkup(html)).toBe(html)
  })

  it('settles on its own output, also for markup that reads differently the second time', () => {
    const tricky = [
      '<svg></p><style><a id="</style><img src=1 onerror=alert(1)>">',
      '<math><mi><mglyph><style><img src=x onerror=alert(1)></style></mglyph></mi></math>',
      '<form><math><mtext></form><form><mglyph><style></math><img src onerror=alert(1)>',
      '<noscript><p title="</noscript><link rel=preconnect href=http://h/>">',
    ]
    for (const html of tricky) {
      const once = cleanMailMarkup(html)
      expect(cleanMailMarkup(once)).toBe(once)
      expect(once).not.toMatch(/onerror|<link|<style><img/i)
    }
  })

  it('finds text that the mail\'s styles draw themselves', () => {
    const doc = (css: string) => {
      const frame = document.createElement('iframe')
      document.body.append(frame)
      frame.contentDocument!.write(`<style>${css}</style><a href="https://x/">x</a>`)
      return frame.contentDocument
    }
    try {
      expect(hasGeneratedText(doc('a::before{content:"https://www.bank.example/login"}'))).toBe(true)
      expect(hasGeneratedText(doc('@media screen{a:after{content:"x"}}'))).toBe(true)
      expect(hasGeneratedText(doc('a::before{content:none}p{color:red}'))).toBe(false)
      expect(hasGeneratedText(doc('p{color:red}'))).toBe(false)
    } finally {
      for (const frame of document.body.querySelectorAll('iframe')) frame.remove()
    }
  })

  it.each([
    ['2026-05-14T23:59:59Z', 'store_headers_only', '此邮件在更早版本同步，尚未缓存正文。可在邮箱设置中重新拉取。'],
    ['2026-05-15T00:00:00Z', 'store_headers_only', '该邮箱启用了高隐私模式，仅缓存邮件头。'],
    ['2026-06-01T00:00:00Z', 'store_full', '邮件正文为空。'],
  ])('a mail stored %s in a %s mailbox reads %s', (createdAt, policy, text) => {
    expect(emptyBodyText(createdAt, policy)).toBe(text)
  })

  it.each([
    [999, '999 毫秒'],
    [1000, '1.00 秒'],
    [1234, '1.23 秒'],
  ])('duration %i ms reads %s', (ms, text) => {
    expect(durationText(ms)).toBe(text)
  })

  it('labels reasons and errors', () => {
    expect(runErrorText('endpoint_error_429')).toBe('服务暂时不可用（429）')
    expect(runErrorText(null)).toBe('处理未完成')
    expect(degradeReasonText('endpoint_error_503')).toBe('云端服务返回 503')
    expect(degradeReasonText('something_new')).toBe('模型档位已切换')
  })
})

describe('modelText', () => {
  it.each([
    ['heuristic-keywords-v1', '本机规则'],
    ['rule-parser-heuristic-v1', '本机规则'],
    ['local_heuristic', '本机规则'],
    ['gpt-4o-mini', 'gpt-4o-mini'],
    ['未配置模型', '未配置模型'],
  ])('%j reads %j', (model, text) => {
    expect(modelText(model)).toBe(text)
  })
})
