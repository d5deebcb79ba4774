// The device command builders: one operation per management command of the cipher machine, named
// like the command. Each takes the session and typed values, sends the request through
// SecureExchange and parses the reply into typed results. A non-zero device status is returned
// unchanged and the reply is not parsed; a reply too short for its layout gives
// kStatusMalformedReply; a value that does not fit its field gives kStatusOutOfRange, and a text
// that GBK cannot hold kStatusBadDigits, both without sending.
#pragma once

#include "console/commands/commands_session.h"
#include "console/commands/commands_asymmetric.h"
#include "console/commands/commands_backup.h"
#include "console/commands/commands_device.h"
#include "console/commands/commands_dmk.h"
#include "console/commands/commands_symmetric.h"
