// Every object of the command boundary, for the command layer and the service.
#pragma once

#include "dto/agent_asks.hpp"
#include "dto/ai_runtime.hpp"
#include "dto/assignments.hpp"
#include "dto/chats.hpp"
#include "dto/codec.hpp"
#include "dto/dashboard.hpp"
#include "dto/decisions.hpp"
#include "dto/mailboxes.hpp"
#include "dto/memories.hpp"
#include "dto/outgoing.hpp"
#include "dto/rules.hpp"
#include "dto/secrets.hpp"
#include "dto/settings.hpp"
#include "dto/snapshot.hpp"
