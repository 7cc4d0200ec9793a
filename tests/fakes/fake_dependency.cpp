// A library of its own that the token variant velpkkn1_needsdep is linked against: laid out without
// it, that token module is one whose own dependency is missing, as a vendor's module whose DLLs or
// shared libraries were not installed.
#include "tests/fakes/fake_token.h"

extern "C" FAKE_EXPORT int CK_CALL FakeDependency_Answer() { return 42; }
