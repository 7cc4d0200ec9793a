// The 68 exports and the wrapper's own function table. Each forwarded export is one instruction, an
// indirect jump through its entry of the forwarding table: no state is read, no argument is touched,
// and no compiler choice can add to it, so it is written here in the assembler of each target,
// expanded from the one list. An operation call that may need the key's context login first tests the
// count of marked sessions: nonzero, it goes on to its marked path (autologin/context_login.cpp, the
// same parameters); zero, it is the forwarder's jump.
#include "cryptoki/entry_points.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"

#define EXPORTS_STRING(text) #text
#define EXPORTS_EXPAND_STRING(text) EXPORTS_STRING(text)
#define EXPORTS_SYMBOL(name) EXPORTS_EXPAND_STRING(__USER_LABEL_PREFIX__) #name

#define EXPORTS_MARK_COUNT EXPORTS_SYMBOL(moduleState) "+" EXPORTS_EXPAND_STRING(MODULE_STATE_MARK_COUNT_OFFSET)
#if defined(__x86_64__)
// rip-relative: the table lies in this module, whatever its load address.
#define EXPORTS_JUMP(index) "jmp *" EXPORTS_SYMBOL(forwardingTable) "+8*" #index "(%rip)"
#if defined(_WIN32)
#define EXPORTS_TEST_MARKS "cmpl $0, " EXPORTS_MARK_COUNT "(%rip)"
#else
#define EXPORTS_TEST_MARKS "cmpq $0, " EXPORTS_MARK_COUNT "(%rip)"
#endif
#elif defined(__i386__)
// An absolute address, fixed up by the loader's relocation of this module.
#define EXPORTS_JUMP(index) "jmp *" EXPORTS_SYMBOL(forwardingTable) "+4*" #index
#define EXPORTS_TEST_MARKS "cmpl $0, " EXPORTS_MARK_COUNT
#else
#error "no forwarder for this processor"
#endif

#if defined(_WIN32)
#define EXPORTS_FUNCTION_HEAD(name) \
  ".globl " EXPORTS_SYMBOL(name) "\n.def " EXPORTS_SYMBOL(name) "; .scl 2; .type 32; .endef\n"
#define EXPORTS_FUNCTION_TAIL(name) ""
#else
#define EXPORTS_FUNCTION_HEAD(name) ".globl " #name "\n.type " #name ", @function\n"
#define EXPORTS_FUNCTION_TAIL(name) ".size " #name ", . - " #name "\n"
#endif

#define DEFINE_FORWARDED(index, name)                   \
  asm(".text\n.p2align 4\n" EXPORTS_FUNCTION_HEAD(name) \
        EXPORTS_SYMBOL(name) ":\n\t" EXPORTS_JUMP(index) "\n" EXPORTS_FUNCTION_TAIL(name));
#define DEFINE_LIFECYCLE(index, name)
#define DEFINE_IDENTITY(index, name)
#define DEFINE_TRIGGER(index, name)
#define DEFINE_HELD_SESSION(index, name)
#define DEFINE_CONTEXT_INIT(index, name)
static_assert(sizeof(CK_ULONG) == ABI_LAYOUT(4, 4, 8), "the width of the count's test");
#define DEFINE_CONTEXT_LOGIN(index, name)                                          \
  asm(".text\n.p2align 4\n" EXPORTS_FUNCTION_HEAD(name)                            \
        EXPORTS_SYMBOL(name) ":\n\t" EXPORTS_TEST_MARKS "\n\tjne " EXPORTS_SYMBOL( \
          ContextMarked_##name) "\n\t" EXPORTS_JUMP(index) "\n" EXPORTS_FUNCTION_TAIL(name));
#define DEFINE_ENTRY(index, name, handling, params, args) DEFINE_##handling(index, name)
#if !defined(_WIN32)
asm(".hidden forwardingTable\n.hidden moduleState");
#endif
CRYPTOKI_FUNCTIONS(DEFINE_ENTRY)
#undef DEFINE_ENTRY

#define TABLE_ENTRY(index, name, handling, params, args) name,
// Cryptoki 2.01 numbering: minor 1.
const CK_FUNCTION_LIST wrapperFunctions = {{2, 1}, CRYPTOKI_FUNCTIONS(TABLE_ENTRY)};
#undef TABLE_ENTRY
