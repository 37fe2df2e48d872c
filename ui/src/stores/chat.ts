// The chat: its sessions, the turns of the one on view, a message on its way and the turns the shell
// pushes meanwhile.
import { ipc } from '../api/ipc'
import type {
  AppSnapshot,
  ChatConfirmationRequestDto,
  ChatMessageRequestDto,
  ChatMessageResponseDto,
  ChatSessionDto,
  ChatSuggestedActionRequestDto,
  ChatTurnDto,
} from '../api/types'
import { chatToolChanges } from '../utils/changes'
import { defineActions } from './part'

export const chatState = () => ({
  chatSessions: [] as ChatSessionDto[],
  viewedChatSessionId: null as string | null,
  chatTurns: [] as ChatTurnDto[],
  chatTurnListenerBound: false,
  chatSending: false,
})

export const chatActions = defineActions({
  /**
   * After a fresh snapshot: the sessions, and the turns of the one on view (else of the snapshot's
   * active one) while it is listed; otherwise the active one, with no turns. A failed read is thrown
   * to the caller.
   */
  async rereadChat(snapshot: AppSnapshot) {
    this.chatSessions = await ipc.listChatSessions()
    const preferred = this.viewedChatSessionId ?? snapshot.activeChatSession?.id ?? null
    if (preferred && this.chatSessions.some((s) => s.id === preferred)) {
      this.viewedChatSessionId = preferred
      this.chatTurns = await ipc.listChatTurns(preferred)
    } else {
      this.viewedChatSessionId = snapshot.activeChatSession?.id ?? null
      this.chatTurns = []
    }
  },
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
      // The transcript is the truth; a turn already on screen (streamed while the request ran) keeps
      // its object, and the sessions and turns are not read again.
      const shown = new Map(this.chatTurns.map((t) => [t.id, t]))
      const had = new Set(before.map((t) => t.id))
      this.chatTurns = reply.turns.map((t) => {
        const old = shown.get(t.id)
        return old && JSON.stringify(old) === JSON.stringify(t) ? old : t
      })
      this.noteChatSession(reply.session)
      // What a tool of this answer changed is read again: the mails it names and the bounded snapshot.
      const touched = chatToolChanges(reply.turns.filter((t) => !had.has(t.id)))
      if (touched) await this.refresh(touched)
    } catch (error) {
      this.chatTurns = before
      this.failed(error)
    } finally {
      this.chatSending = false
    }
  },
  /** A chat answer's session, put in the list and made the active one without reading either again. */
  noteChatSession(session: ChatSessionDto) {
    const index = this.chatSessions.findIndex((s) => s.id === session.id)
    if (index >= 0) this.chatSessions[index] = session
    else this.chatSessions.unshift(session)
    if (this.snapshot && session.status === 'active') this.snapshot.activeChatSession = session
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
