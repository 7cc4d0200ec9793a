// The forwarding table: 68 entries of the wrapper's own, in table order, through which every forwarded
// export jumps and every function of our own calls the token module. It answers
// CKR_CRYPTOKI_NOT_INITIALIZED until the token module is up, then holds the token module's entries, with
// CKR_FUNCTION_NOT_SUPPORTED where the token module's table has a NULL entry.
#pragma once

#include "cryptoki.h"
#include "platform/platform.h"

// Natural alignment on every target (unlike CK_FUNCTION_LIST), so that entry i lies at i pointers.
struct ForwardingTable {
#define FORWARDING_TABLE_ENTRY(index, name, handling, params, args) CK_RV(CK_CALL* name) params;
  CRYPTOKI_FUNCTIONS(FORWARDING_TABLE_ENTRY)
#undef FORWARDING_TABLE_ENTRY
};

// The forwarders address the entries by index: the layout is part of their code.
#define CHECK_FORWARDING_OFFSET(index, name, handling, params, args) \
  static_assert(offsetof(ForwardingTable, name) == sizeof(void*) * (index), "forwarding entry " #name);
CRYPTOKI_FUNCTIONS(CHECK_FORWARDING_OFFSET)
#undef CHECK_FORWARDING_OFFSET
static_assert(sizeof(ForwardingTable) == sizeof(void*) * CRYPTOKI_FUNCTION_COUNT, "no padding");

extern "C" PLATFORM_INTERNAL ForwardingTable forwardingTable;

// Takes the token module's entries, after its C_Initialize has succeeded.
void FillForwardingTable(const CK_FUNCTION_LIST* token);
// Back to the not-initialized answers, before the token module is released.
void ClearForwardingTable();
