#!/usr/bin/env python3
"""Writes COUNT messages of many real-world shapes into a Maildir, oldest first, a day or less apart:
named and bare senders, a sender in angle brackets only, encoded and long subjects, plain, HTML and
multipart mail with an attachment. With --one SUBJECT it appends one more message, dated now.
Usage: make_maildir.py MAILDIR COUNT | make_maildir.py MAILDIR --one SUBJECT"""
import email.utils
import os
import sys
import time
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

SENDERS = [
    '周启明 <zhou.qiming@example.org>',
    '<billing@shop.example.com>',
    'noreply@notify.example.net',
    '"Berg, Anna" <anna.berg@example.de>',
    'Team Updates <updates@lists.example.com>',
    '=?utf-8?b?5p2O5Zub?= <lisi@example.cn>',
]
SUBJECTS = [
    '请在周五前确认第三季度计划',
    'Your invoice for December is ready - please review the attached statement before the due date',
    '周报：客户服务改进项目的进展与下一步安排（含预算调整）',
    'Meeting notes',
    '验证码 482913，五分钟内有效',
    'Re: Re: Fwd: 合同修订版',
]


def message(i, subject, when):
    kind = i % 3
    if kind == 0:
        msg = MIMEText(f'第 {i} 封邮件的正文。\n\n请查收。', 'plain', 'utf-8')
    elif kind == 1:
        msg = MIMEText(f'<html><body><p>第 <b>{i}</b> 封 HTML 邮件</p></body></html>', 'html', 'utf-8')
    else:
        msg = MIMEMultipart()
        msg.attach(MIMEText(f'第 {i} 封带附件的邮件。', 'plain', 'utf-8'))
        part = MIMEApplication(b'%PDF-1.4\n% test\n', Name='statement.pdf')
        part['Content-Disposition'] = 'attachment; filename="statement.pdf"'
        msg.attach(part)
    sender = SENDERS[i % len(SENDERS)]
    if not sender.isascii():
        name, addr = email.utils.parseaddr(sender)
        sender = email.utils.formataddr((str(Header(name, 'utf-8')), addr))
    msg['From'] = sender
    msg['To'] = 'me@example.org'
    msg['Subject'] = Header(subject, 'utf-8')
    msg['Date'] = email.utils.formatdate(when, localtime=False)
    msg['Message-ID'] = f'<live-{i}-{int(when)}@example.org>'
    return msg.as_bytes()


def put(maildir, i, data, when):
    for sub in ('cur', 'new', 'tmp'):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    name = f'{int(when)}.M{i}P{os.getpid()}.live'
    tmp = os.path.join(maildir, 'tmp', name)
    with open(tmp, 'wb') as f:
        f.write(data)
    os.rename(tmp, os.path.join(maildir, 'new', name))


def main():
    maildir = sys.argv[1]
    now = time.time()
    if sys.argv[2] == '--one':
        put(maildir, 100000, message(100000, sys.argv[3], now), now)
        return
    count = int(sys.argv[2])
    for i in range(count):
        when = now - (count - i) * 20000
        put(maildir, i, message(i, f'{SUBJECTS[i % len(SUBJECTS)]} #{i}', when), when)


if __name__ == '__main__':
    main()
