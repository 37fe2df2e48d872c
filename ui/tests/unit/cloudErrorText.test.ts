import { describe, expect, it } from 'vitest'
import { cloudErrorText } from '../../src/utils/cloudErrorText'

describe('cloudErrorText', () => {
  it.each([
    ['missing token', 'missing access token: none stored', '尚未登录Tovarine云账号，请先登录后再试。'],
    ['401', 'cloud sync: transport: server 401: unauthorized', '登录状态已过期，请重新登录Tovarine云账号。'],
    ['429', 'server 429:slow down', '请求过于频繁，请稍后再试。'],
    ['503 inside a longer error', 'cloud sync: transport: server 503: {"code":503,"msg":"busy"}', 'Tovarine云服务暂时不可用，请稍后再试。'],
    ['400 with envelope msg', 'server 400: {"code":40001,"msg":"设备数量已达上限"}', '设备数量已达上限'],
    ['400 envelope with empty msg', 'server 400: {"code":1,"msg":""}', '操作未成功，请稍后再试。'],
    ['404 without envelope', 'server 404: not found', '操作未成功，请稍后再试。'],
    ['nested brace before key is skipped', 'server 409: {"x":{"y":1}} {"msg":"冲突"}', '冲突'],
    ['broken envelope', 'server 400: {"msg": oops}', '操作未成功，请稍后再试。'],
    ['other text unchanged and trimmed', '  validation: 邮箱地址不能为空  ', 'validation: 邮箱地址不能为空'],
    ['"server" without a status is not a cloud form', 'server unreachable', 'server unreachable'],
  ])('%s', (_name, raw, expected) => {
    expect(cloudErrorText(raw)).toBe(expected)
  })
})
