import { describe, expect, it } from 'vitest'
import { linkQuestion, linkTarget, textHost } from '../../src/utils/mailLinks'

describe('mail links', () => {
  it.each([
    ['https://www.bank.example/', 'www.bank.example'],
    ['请登录 www.Bank.example 查看', 'www.bank.example'],
    ['http://www.bank.example@127.0.0.1/', '127.0.0.1'],
    ['（bank.example）', 'bank.example'],
    ['点击这里', null],
    ['v1.2 版本说明', null],
    ['Dear user.', null],
  ])('the text %j names the host %j', (text, host) => {
    expect(textHost(text)).toBe(host)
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
})
