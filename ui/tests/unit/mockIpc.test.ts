import { beforeEach, describe, expect, it } from 'vitest'
import { MOCK_COMMANDS, mockInvoke, resetMockState } from '../../src/api/mockIpc'
import type { AppSnapshot, ChatMessageResponseDto, ChatSessionDto } from '../../src/api/types'

beforeEach(() => resetMockState())

const send = (text: string, sessionId: string | null = null) =>
  mockInvoke('cmd_send_chat_message', { request: { sessionId, text } }) as Promise<ChatMessageResponseDto>

describe('demo layer', () => {
  it('answers exactly the 25 demo commands', () => {
    expect(MOCK_COMMANDS).toHaveLength(25)
  })

  it('hands out deep copies', async () => {
    const first = (await mockInvoke('cmd_snapshot')) as AppSnapshot
    first.decisions[0].subject = 'changed'
    first.activeChatSession!.title = 'changed'
    const second = (await mockInvoke('cmd_snapshot')) as AppSnapshot
    expect(second.decisions[0].subject).toBe('请在周五前确认第三季度计划')
    expect(second.activeChatSession!.title).not.toBe('changed')
  })

  it('continues sequence numbers from 5 and asks before destructive requests in any case', async () => {
    const plain = await send('本周有什么要紧的？')
    expect(plain.turns.map((t) => [t.id, t.role])).toEqual([
      ['turn-5', 'user'],
      ['turn-6', 'assistant'],
    ])
    expect(plain.session.turnCount).toBe(6)
    const risky = await send('please DROP that memory')
    expect(risky.turns[1].role).toBe('confirmation')
    expect(risky.turns[1].content.value).toMatchObject({
      action_description: '[演示] 即将执行破坏性动作："please DROP that memory"。确认继续？',
      pending_tool_call: { tool: 'delete_memory_item', args: { id: 'mem-demo' } },
      decision: 'pending',
    })
    const answer = (await mockInvoke('cmd_respond_chat_confirmation', {
      request: { sessionId: null, turnId: risky.turns[1].id, accept: false },
    })) as ChatMessageResponseDto
    expect(answer.turns.map((t) => (t.content.value as { text: string }).text)).toEqual(['[演示] 好，已取消该动作。'])
  })

  it('starts a titled session after archiving and refuses to add to an archived one', async () => {
    const archived = (await mockInvoke('cmd_archive_active_chat_session')) as ChatSessionDto
    expect(archived.status).toBe('archived')
    expect(await mockInvoke('cmd_archive_active_chat_session')).toBeNull()
    const next = await send('  请   帮我整理一下这周所有需要回复的邮件  ')
    expect(next.session.id).toBe('mock-session-2')
    expect(next.session.title).toBe('请 帮我整理一下这周所有需要回复的邮...')
    await expect(send('继续', 'mock-session-1')).rejects.toThrow('归档对话不能继续追加消息')
    const sessions = (await mockInvoke('cmd_list_chat_sessions')) as ChatSessionDto[]
    expect(sessions.map((s) => s.id)).toEqual(['mock-session-2', 'mock-session-1'])
    expect(await mockInvoke('cmd_list_chat_turns', { sessionId: 42 })).toEqual([])
  })

  it('resolves unknown commands with no value', async () => {
    expect(await mockInvoke('cmd_update_settings', { input: {} })).toBeUndefined()
  })
})
