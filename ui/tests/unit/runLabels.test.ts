import { describe, expect, it } from 'vitest'
import { actionTypeLabel } from 'pellora-ui'
import { TASK_LABELS, taskLabel } from '../../src/utils/sentinel'

describe('run task labels', () => {
  it.each([
    ['classify_importance', '邮件分类'],
    ['chat_tool_call', 'PelChat工具'],
    ['review_focus_project', '焦点复核'],
    // known action types the runs card does not name
    ['compose_reply', '其他处理'],
    ['parse_assignment', '其他处理'],
    ['chat_plan_turn', '其他处理'],
    ['no_such_task', '其他处理'],
    ['constructor', '其他处理'],
  ])('%s reads %s', (task, label) => expect(taskLabel(task)).toBe(label))

  it('names every run task with the action label the audit uses', () => {
    for (const [task, label] of Object.entries(TASK_LABELS)) expect(label).toBe(actionTypeLabel(task))
    expect(Object.keys(TASK_LABELS)).toHaveLength(13)
  })
})
