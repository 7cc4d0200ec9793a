// The forwarding table and its two states: not-initialized answers, or the token module's entries.
#include "cryptoki/forwarding_table.h"

namespace {

// Stand-ins with each entry's own signature, so that a call through any entry is a well-formed call.
template <typename Entry, CK_RV kAnswer>
struct Answer;
template <typename... Parameters, CK_RV kAnswer>
struct Answer<CK_RV(CK_CALL*)(Parameters...), kAnswer> {
  static CK_RV CK_CALL Give(Parameters...) { return kAnswer; }
};

#define NOT_INITIALIZED_ANSWER(name) &Answer<decltype(ForwardingTable::name), CKR_CRYPTOKI_NOT_INITIALIZED>::Give
#define NOT_SUPPORTED_ANSWER(name) &Answer<decltype(ForwardingTable::name), CKR_FUNCTION_NOT_SUPPORTED>::Give

// Entries change only in C_Initialize and C_Finalize, which the application calls while no other call
// runs; whole-pointer stores keep even a stray overlapping call from jumping through half an address.
template <typename Entry>
void StoreEntry(Entry* entry, Entry value) {
  __atomic_store_n(entry, value, __ATOMIC_RELEASE);
}

}  // namespace

#define NOT_INITIALIZED_ENTRY(index, name, handling, params, args) NOT_INITIALIZED_ANSWER(name),
// Constant data from the start: no initializer runs at load.
ForwardingTable forwardingTable = {CRYPTOKI_FUNCTIONS(NOT_INITIALIZED_ENTRY)};
#undef NOT_INITIALIZED_ENTRY

void FillForwardingTable(const CK_FUNCTION_LIST* token) {
#define FILL_ENTRY(index, name, handling, params, args) \
  StoreEntry(&forwardingTable.name, token->name != nullptr ? token->name : NOT_SUPPORTED_ANSWER(name));
  CRYPTOKI_FUNCTIONS(FILL_ENTRY)
#undef FILL_ENTRY
}

void ClearForwardingTable() {
#define CLEAR_ENTRY(index, name, handling, params, args) \
  StoreEntry(&forwardingTable.name, NOT_INITIALIZED_ANSWER(name));
  CRYPTOKI_FUNCTIONS(CLEAR_ENTRY)
#undef CLEAR_ENTRY
}
