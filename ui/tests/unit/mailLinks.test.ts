import { describe, expect, it } from 'vitest'
import { linkCheck, linkQuestion, linkTarget, mailtoOpening, textHost, textHosts } from '../../src/utils/mailLinks'

describe('mail links', () => {
  it.each([
    ['https://www.bank.example/', 'www.bank.example'],
    ['请登录 www.Bank.example 查看', 'www.bank.example'],
    ['http://www.bank.example@127.0.0.1/', 'www.bank.example'],
    ['（bank.example）', 'bank.example'],
    ['点击这里', null],
    ['v1.2 版本说明', null],
    ['Dear user.', null],
  ])('the text %j names the host %j', (text, host) => {
    expect(textHost(text)).toBe(host)
  })

  // Every look-alike form of a host in a link's text is read as that host, so each asks.
  const BANK = 'www.bank.example'
  it.each([
    ['the one-dot leader', 'www\u2024bank\u2024example'],
    ['fullwidth dots', 'www\uFF0Ebank\uFF0Eexample'],
    ['ideographic full stops', 'www\u3002bank\u3002example'],
    ['halfwidth ideographic full stops', 'www\uFF61bank\uFF61example'],
    ['small full stops', 'www\uFE52bank\uFE52example'],
    ['middle dots', 'www\u00B7bank\u00B7example'],
    ['fullwidth letters', '\uFF57\uFF57\uFF57.bank.example'],
    ['square brackets', '[www.bank.example]'],
    ['curly quotes', '\u2018www.bank.example\u2019'],
    ['corner brackets', '\u300Cwww.bank.example\u300D'],
    ['a lock emoji', '\u{1F512}www.bank.example'],
    ['a lock emoji with a variation selector', '\u{1F512}\uFE0Fwww.bank.example'],
    ['a zero-width space in the host', 'www.ba\u200Bnk.example'],
    ['a soft hyphen and a joiner', 'www.ba\u00ADn\u2060k.example'],
    ['a path after the host', 'https://www.bank.example/login'],
    ['Chinese text around it', '请登录网银www.bank.example完成验证'],
  ])('a link with its text written with %s asks', (_name, text) => {
    expect(textHosts(text)).toContain(BANK)
    expect(linkQuestion('https://evil.example/', [text])).toBe('链接实际指向 evil.example，仍要打开？')
    expect(linkQuestion('https://www.bank.example/', [text])).toBeNull()
  })

  it('compares every host a text names, and asks where the styles draw text', () => {
    expect(textHosts('www.bank.example 或 evil.example')).toEqual(['www.bank.example', 'evil.example'])
    expect(linkQuestion('https://evil.example/', ['evil.example，备用 www.bank.example'])).not.toBeNull()
    expect(linkQuestion('https://evil.example/', ['点击这里'], true)).toBe('链接实际指向 evil.example，仍要打开？')
    expect(textHosts('点击这里。查看详情')).toEqual([])
    expect(textHosts('bücher.example')).toEqual(['xn--bcher-kva.example'])
  })

  it.each([
    ['text naming another host', 'https://evil.example/login', ['https://www.bank.example/'], '链接实际指向 evil.example，仍要打开？'],
    ['a look-alike suffix', 'https://bank.example.evil.example/', ['bank.example'], '链接实际指向 bank.example.evil.example，仍要打开？'],
    ['user-info posing as the host', 'http://www.bank.example@127.0.0.1/', ['点这里'], '链接实际指向 127.0.0.1，仍要打开？'],
    ['the same host', 'https://www.bank.example/a', ['https://www.bank.example/'], null],
    ['a subdomain of the named host', 'https://mail.bank.example/', ['bank.example'], null],
    ['text without a host', 'https://news.example/a', ['阅读全文'], null],
    ['a mail address link', 'mailto:a@b.example', ['c.example'], null],
  ])('%s', (_name, url, texts, question) => {
    expect(linkQuestion(url, texts)).toBe(question)
  })

  it('names the real host first, with user-info for what it is', () => {
    expect(linkTarget('http://www.bank.example@127.0.0.1/x')).toEqual({
      host: '127.0.0.1',
      userInfo: 'www.bank.example',
      text: '127.0.0.1（“www.bank.example@”是地址中的用户名，并非网站） · http://www.bank.example@127.0.0.1/x',
    })
    expect(linkTarget('https://news.example/a?b=1').text).toBe('news.example · https://news.example/a?b=1')
    expect(linkTarget('http://%E0%A4%A@h.example/').userInfo).toBe('%E0%A4%A')
  })

  // What the mail program is given for a mailto: link, and what the user is told first.
  it.each([
    ['one address', 'mailto:ann@x.example?subject=Hi%20there&body=a%26b', 'mailto:ann@x.example?subject=Hi%20there&body=a%26b', null],
    [
      'a file to attach',
      'mailto:victim@example.org?attach=/home/me/.ssh/id_rsa&subject=hi',
      'mailto:victim@example.org?subject=hi',
      '将写信给：victim@example.org；链接附带的其他参数（attach）已去掉，不会附加任何文件。仍要打开？',
    ],
    [
      'a blind copy and a file',
      'mailto:victim@example.org?subject=hi&bcc=spy@evil.example&attachment=file:///etc/passwd',
      'mailto:victim@example.org?subject=hi',
      '将写信给：victim@example.org；链接要求密送给 spy@evil.example，已去掉；链接附带的其他参数（attachment）已去掉，不会附加任何文件。仍要打开？',
    ],
    ['an encoded parameter name', 'MAILTO:a@x.example?%61ttach=/etc/passwd', 'mailto:a@x.example', '将写信给：a@x.example；链接附带的其他参数（attach）已去掉，不会附加任何文件。仍要打开？'],
    ['several addresses', 'mailto:a@x.example,b@y.example?cc=c@z.example', 'mailto:a@x.example,b@y.example?cc=c@z.example', '将写信给：a@x.example、b@y.example；抄送：c@z.example。仍要打开？'],
    ['an address in to=', 'mailto:?to=a@x.example&to=b@y.example', 'mailto:?to=a@x.example&to=b@y.example', '将写信给：a@x.example、b@y.example。仍要打开？'],
    ['a separator hidden in a value', 'mailto:a@x.example?subject=hi;attach=/x', 'mailto:a@x.example?subject=hi%3Battach%3D%2Fx', null],
  ])('a mailto link with %s', (_name, url, open, question) => {
    const m = mailtoOpening(url)
    expect(m.open).toBe(open)
    expect(m.question).toBe(question)
    expect(linkCheck(null, url)).toEqual({ open, shown: open, question })
  })
})
