// The chat: its sessions, the turns of the one on view, a message on its way and the turns the shell
// pushes meanwhile.
import { ipc } from '../api/ipc'
import type {
  ChatConfirmationRequestDto,
  ChatMessageRequestDto,
  ChatMessageResponseDto,
  ChatSessionDto,
  ChatSuggestedActionRequestDto,
  ChatTurnDto,
} from '../api/types'
import { defineActions } from './part'

export const chatState = () => ({
  chatSessions: [] as ChatSessionDto[],
  viewedChatSessionId: null as string | null,
  chatTurns: [] as ChatTurnDto[],
  chatTurnListenerBound: false,
  chatSending: false,
})

export const chatActions = defineActions({
  async bindChatTurn() {
    if (this.chatTurnListenerBound) return
    this.chatTurnListenerBound = true
    try {
      await ipc.onChatTurn((t) => this.appendStreamedChatTurn(t))
    } catch (error) {
      this.chatTurnListenerBound = false
      console.error('bind chat_turn failed', error)
    }
  },
  appendStreamedChatTurn(turn: ChatTurnDto) {
    if (!this.chatSending) return
    if (this.viewedChatSessionId && turn.sessionId !== this.viewedChatSessionId) return
    if (this.chatTurns.some((t) => t.id === turn.id)) return
    if (!this.viewedChatSessionId) this.viewedChatSessionId = turn.sessionId
    this.chatTurns.push(turn)
  },
  async runChat(command: () => Promise<ChatMessageResponseDto>, placeholder: ChatTurnDto | null) {
    if (this.chatSending) return
    this.chatSending = true
    this.error = null
    const before = [...this.chatTurns]
    if (placeholder) this.chatTurns.push(placeholder)
    try {
      const reply = await command()
      this.viewedChatSessionId = reply.session.id
      this.chatTurns = reply.turns
      await this.hydrate()
    } catch (error) {
      this.chatTurns = before
      this.failed(error)
    } finally {
      this.chatSending = false
    }
  },
  async sendChatMessage(request: ChatMessageRequestDto) {
    if (this.chatSending) return
    const last = this.chatTurns[this.chatTurns.length - 1]
    const now = Date.now()
    const placeholder: ChatTurnDto = {
      id: `pending-${now}`,
      sessionId: request.sessionId ?? 'pending',
      seq: last ? last.seq + 1 : 1,
      role: 'user',
      content: { kind: 'user_text', value: { text: request.text } },
      originRunId: null,
      cost: null,
      createdAt: new Date(now).toISOString(),
    }
    await this.runChat(() => ipc.sendChatMessage(request), placeholder)
  },
  async respondChatConfirmation(request: ChatConfirmationRequestDto) {
    await this.runChat(() => ipc.respondChatConfirmation(request), null)
  },
  async runChatSuggestedAction(request: ChatSuggestedActionRequestDto) {
    await this.runChat(() => ipc.runChatSuggestedAction(request), null)
  },
  async loadChatSession(sessionId: string) {
    this.error = null
    this.viewedChatSessionId = sessionId
    try {
      this.chatTurns = await ipc.listChatTurns(sessionId)
    } catch (error) {
      this.failed(error)
    }
  },
  async archiveActiveChatSession() {
    if (this.chatSending) return
    this.chatSending = true
    try {
      await ipc.archiveActiveChatSession()
      this.viewedChatSessionId = null
      this.chatTurns = []
      await this.hydrate()
    } catch (error) {
      this.failed(error)
    } finally {
      this.chatSending = false
    }
  },
})
