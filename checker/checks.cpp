#include "checker/checks.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "checker/binary_file.h"
#include "checker/system.h"
#include "cryptoki/failure_causes.h"
#include "pin_dialog.h"
#include "token/token_module.h"

namespace {

// What every build of the wrapper reports as its library description, and a token module never does.
const char kWrapperDescription[] = "Automatic Login Cryptoki Wrapper";

// How far into a module file its description is looked for: every build of the wrapper is far smaller.
const uint64_t kIdentityScanLimit = 64u << 20;

struct ModuleFile {
  std::string path;
  bool present = false;
  bool isWrapper = false;  // carries the wrapper's own description: a build of the wrapper, however changed
  BinaryInfo info;
};

ModuleFile ReadModuleFile(const std::string& path) {
  ModuleFile file;
  file.path = path;
  std::unique_ptr<ByteSource> source = IsFile(path) ? OpenFileSource(path) : nullptr;
  file.present = source != nullptr;
  if (file.present) {
    file.info = ReadBinaryInfo(*source);
    file.isWrapper =
      file.info.format != BinaryFormat::kNone && SourceContains(*source, kWrapperDescription, kIdentityScanLimit);
  }
  return file;
}

// Gives the failure text without a closing full stop of its own, as callers append theirs with the
// advice; the text is limited by the 2048-byte buffer.
std::string Cause(InitializeFailure cause, const std::string& path, const std::string& detail = std::string()) {
  char text[2048];
  ComposeFailureText(cause, path.c_str(), detail.c_str(), text, sizeof text);
  return text;
}

// Whether the file is usable for this checker at all: a library of the expected format. Writes the
// problem's detail when it is not.
bool IsLibraryOfThisPlatform(const ModuleFile& file, std::string* detail) {
  BinaryFormat expected = ThisProgramInfo().format;
  // Tested before the comparison with expected, which kNone would fail too, and would then be
  // described as a Linux library.
  if (file.info.format == BinaryFormat::kNone) {
    *detail = "it is no library: neither an ELF nor a PE header";
    return false;
  }
  if (file.info.format != expected) {
    *detail = std::string("it is a ") + (file.info.format == BinaryFormat::kPe ? "Windows DLL" : "Linux library") +
              ", not one for this system";
    return false;
  }
  if (!file.info.library) {
    *detail = "it is a program, not a library";
    return false;
  }
  return true;
}

struct TokenVerdict {
  bool usable = false;  // nothing against it before the wrapper's own C_Initialize
  bool unsafe = false;  // the file must not be loaded at all, not even through the wrapper
  std::string path;     // the file the wrapper will load
};

// The first import that is no plain file name, "" when there is none.
std::string FirstImportWithFolder(const BinaryInfo& info) {
  for (const std::string& name : info.imports) {
    if (!IsPlainFileName(name)) return name;
  }
  return std::string();
}

// The token module as the wrapper will meet it: there, a library of the wrapper's width, not the wrapper
// itself, loadable with the wrapper's search, with C_GetFunctionList and the functions the wrapper calls.
TokenVerdict CheckTokenModule(const std::string& directory, const ModuleFile& wrapper, Report& report) {
  TokenVerdict verdict;
  std::string path = JoinPath(directory, TOKEN_MODULE_FILE);
  if (!IsFile(path)) {
    std::string elsewhere = FindTokenElsewhere(TOKEN_MODULE_FILE);
    if (elsewhere.empty()) {
      std::string target = DanglingLinkTarget(path);
      std::string detail =
        target.empty() ? std::string() : TOKEN_MODULE_FILE " is a link to " + target + ", which does not exist";
      report.Problem(Cause(InitializeFailure::kTokenMissing, path, detail) +
                     ". Put your token's PKCS #11 module there under the name " TOKEN_MODULE_FILE " " +
                     TokenPlacementHint());
      return verdict;
    }
    report.Ok("no token module beside the wrapper (" + path + "); the wrapper takes the one at " + elsewhere);
    path = elsewhere;
  }
  ModuleFile token = ReadModuleFile(path);
  std::string detail;
  if (!token.present) {
    report.Problem(Cause(InitializeFailure::kTokenNotLoadable, path, "it cannot be read"));
    return verdict;
  }
  if (!IsLibraryOfThisPlatform(token, &detail)) {
    report.Problem(Cause(InitializeFailure::kTokenNotLoadable, path, detail) +
                   ". Put your token's PKCS #11 module there under the name " TOKEN_MODULE_FILE);
    // Windows loads a program as a library, without starting it: a call into it then crashes.
    verdict.unsafe = token.info.format == ThisProgramInfo().format && !token.info.library;
    return verdict;
  }
  std::string withFolder = FirstImportWithFolder(token.info);
  if (!withFolder.empty()) {
    report.Problem(Cause(InitializeFailure::kTokenNotLoadable, path,
                         "it imports \"" + ShownName(withFolder) +
                           "\", a name with a folder or drive in it, which would load a file of its own choosing") +
                   ". No token maker's module does that: the checker does not load it, nor the wrapper through it. "
                   "Get the token's PKCS #11 module from its maker again");
    verdict.unsafe = true;
    return verdict;
  }
  if (token.isWrapper) {
    report.Problem(Cause(InitializeFailure::kTokenIsWrapper, path) +
                   ". Put your token's own PKCS #11 module there under this name");
    return verdict;
  }
  bool sameWidth = SameWidth(token.info, wrapper.info);
  LoadAttempt load = LoadCompanion(path);
  if (!sameWidth) {
    report.Problem(Cause(InitializeFailure::kTokenNotLoadable, path,
                         "it is " + DescribeWidth(token.info) + ", the wrapper " + DescribeWidth(wrapper.info) +
                           (load.module == nullptr ? "; the loader says: " + load.error : std::string())) +
                   ". A program loads only libraries of its own width: put the token module's " +
                   DescribeWidth(wrapper.info) + " build there (token makers ship both)");
    ReleaseLoaded(load.module);
    return verdict;
  }
  report.Ok("token module " + path + ": " + DescribeWidth(token.info) + ", as the wrapper");
  verdict.path = path;
  if (load.module == nullptr) {
    std::string missing = MissingDependency(path, load.error, token.info.imports);
    if (missing.empty()) {
      report.Problem(Cause(InitializeFailure::kTokenNotLoadable, path, load.error));
    } else {
      report.Problem(Cause(InitializeFailure::kTokenNotLoadable, path, load.error) + ". It needs " + missing + ": " +
                     MissingDependencyAdvice());
    }
    return verdict;
  }
  auto getFunctionList = reinterpret_cast<TOKEN_GETFUNCTIONLIST>(FindExport(load.module, TOKEN_ENTRY_NAME));
  if (getFunctionList == nullptr) {
    report.Problem(Cause(InitializeFailure::kTokenWithoutEntry, path) +
                   ". Is it really your token's PKCS #11 module? Its maker's documentation names the file");
  } else {
    CK_FUNCTION_LIST_PTR table = nullptr;
    CK_RV rv = getFunctionList(&table);
    const char* missing = table != nullptr ? MissingRequiredEntry(table) : nullptr;
    if (table == nullptr) {
      report.Problem(Cause(InitializeFailure::kTokenWithoutTable, path, "it answered " + ResultName(rv)));
    } else if (missing != nullptr) {
      report.Problem(Cause(InitializeFailure::kTokenLacksFunction, path, std::string(missing) + " is missing") +
                     ". The wrapper cannot stand on this module");
    } else {
      report.Ok(
        "the token module loads with the wrapper's search and hands out its function list, with every "
        "function the wrapper calls");
      verdict.usable = true;
    }
  }
  ReleaseLoaded(load.module);
  return verdict;
}

// The PIN dialog module beside the wrapper (never from elsewhere: it receives the PIN), and whether a
// prompt can be seen in this session.
void CheckDialogModule(const std::string& directory, Report& report) {
  std::string name = std::string(DLG_MODULE_BASE_NAME) + ModuleSuffix();
  std::string path = JoinPath(directory, name);
  if (!IsFile(path)) {
    report.Problem("no PIN dialog module at " + path +
                   ": the wrapper cannot ask for the PIN (only a token's PIN pad or the application's own PIN "
                   "logs in). Copy " +
                   name + " from the " + PackageFolderHint() + " folder of the package there");
    return;
  }
  LoadAttempt load = LoadCompanion(path);
  if (load.module == nullptr) {
    report.Problem("the PIN dialog module cannot be loaded: " + path + " (" + load.error +
                   "); the wrapper goes on without it and cannot ask for the PIN");
    return;
  }
  auto getFunctionList = reinterpret_cast<DLG_GETFUNCTIONLIST>(FindExport(load.module, DLG_ENTRY_NAME));
  DLG_FUNCTION_LIST* table = getFunctionList != nullptr ? getFunctionList() : nullptr;
  if (getFunctionList == nullptr) {
    report.Problem("the PIN dialog module exports no " DLG_ENTRY_NAME ": " + path +
                   "; the wrapper goes on without it and cannot ask for the PIN");
  } else if (table == nullptr || table->DLG_PromptPin == nullptr || table->DLG_NotifyPinLocked == nullptr) {
    const char* lacking = table == nullptr                  ? "it gives no function list"
                          : table->DLG_PromptPin == nullptr ? "it lacks DLG_PromptPin"
                                                            : "it lacks DLG_NotifyPinLocked";
    report.Problem("the PIN dialog module's function list is incomplete: " + path + " (" + lacking +
                   "); the wrapper goes on without it and cannot ask for the PIN");
  } else {
    report.Ok("PIN dialog module " + path);
    PromptPlace place = FindPromptPlace(directory);
    if (place.possible) {
      report.Ok("a prompt can appear in this session: " + place.where);
    } else {
      report.Problem("no prompt can appear in this session: " + place.where);
    }
  }
  ReleaseLoaded(load.module);
}

// The slots C_GetSlotList names, all or those with a token.
CK_RV ListSlots(CK_FUNCTION_LIST_PTR functions, CK_BBOOL tokenPresent, std::vector<CK_SLOT_ID>* slots) {
  CK_ULONG count = 0;
  // With a null list the call only tells the number of slots. The second call takes count as the
  // room available and returns the number written: if 3 were announced and 2 are left, the list
  // shrinks to 2.
  CK_RV rv = functions->C_GetSlotList(tokenPresent, nullptr, &count);
  slots->assign(count, 0);
  // With no slots the second call is left out: there is nothing to fetch.
  if (rv == CKR_OK && count > 0) rv = functions->C_GetSlotList(tokenPresent, slots->data(), &count);
  // After a failure the list is empty, also when a slot was added between the calls and the room
  // no longer sufficed; the caller gets the result code.
  slots->resize(rv == CKR_OK ? count : 0);
  return rv;
}

// C_Initialize through the wrapper as an application makes it, then what the application would see.
void CheckThroughWrapper(const std::string& wrapperPath, const TokenVerdict& token, Report& report) {
  LoadAttempt load = LoadAsApplication(wrapperPath);
  if (load.module == nullptr) {
    report.Problem("the wrapper cannot be loaded: " + wrapperPath + " (" + load.error + ")");
    return;
  }
  auto getFunctionList = reinterpret_cast<TOKEN_GETFUNCTIONLIST>(FindExport(load.module, TOKEN_ENTRY_NAME));
  CK_FUNCTION_LIST_PTR functions = nullptr;
  if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK || functions == nullptr) {
    report.Problem("the wrapper hands out no function list: " + wrapperPath + " is no build of velpkknw");
    ReleaseLoaded(load.module);
    return;
  }
  CK_RV rv = functions->C_Initialize(nullptr);
  if (rv != CKR_OK) {
    std::string text = "C_Initialize through the wrapper answered " + ResultName(rv);
    if (!token.usable) {
      text += ", for the problem above";
    } else {
      // Every cause of the wrapper's own was checked above: what is left is the token module's answer,
      // which the wrapper passes on.
      text += ": " +
              Cause(InitializeFailure::kTokenInitializeFailed, token.path, ResultName(rv) + ": " + ResultMeaning(rv)) +
              ". A token module that refuses by itself has its own set-up to see to (its configuration, its "
              "service, its reader); the wrapper's line in " +
              FailureLineHint() + " says the same";
    }
    report.Problem(text);
    ReleaseLoaded(load.module);
    return;
  }
  std::string used = LoadedModuleFile(TOKEN_MODULE_FILE);
  report.Ok("C_Initialize through the wrapper: " + ResultName(rv) +
            (used.empty() ? std::string() : ", with the token module " + used));

  std::vector<CK_SLOT_ID> slots;
  std::vector<CK_SLOT_ID> withToken;
  rv = ListSlots(functions, CK_FALSE, &slots);
  if (rv == CKR_OK) rv = ListSlots(functions, CK_TRUE, &withToken);
  unsigned tokens = 0;
  if (rv != CKR_OK) {
    report.Problem("C_GetSlotList answered " + ResultName(rv));
  } else if (slots.empty()) {
    report.Problem(
      "the token module reports no slot, so no application finds a token through the wrapper: connect the "
      "reader or the token, or see to the token module's own set-up");
  }
  for (CK_SLOT_ID slot : slots) {
    CK_SLOT_INFO slotInfo;
    memset(&slotInfo, 0, sizeof slotInfo);
    std::string line = "slot " + std::to_string(static_cast<unsigned long>(slot));
    if (functions->C_GetSlotInfo(slot, &slotInfo) == CKR_OK) {
      std::string description = PrintableField(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
      if (!description.empty()) line += " \"" + description + "\"";
    }
    if (std::find(withToken.begin(), withToken.end(), slot) == withToken.end()) {
      report.Ok(line + ": no token present");
      continue;
    }
    CK_TOKEN_INFO tokenInfo;
    memset(&tokenInfo, 0, sizeof tokenInfo);
    CK_RV tokenRv = functions->C_GetTokenInfo(slot, &tokenInfo);
    if (tokenRv != CKR_OK) {
      report.Problem(line + ": C_GetTokenInfo answered " + ResultName(tokenRv));
      continue;
    }
    ++tokens;
    report.Ok(line + ": token \"" + PrintableField(tokenInfo.label, sizeof tokenInfo.label) + "\"");
  }
  if (rv == CKR_OK && !slots.empty() && tokens == 0) {
    report.Problem("no slot holds a token: insert the token (or initialize one)");
  }
  rv = functions->C_Finalize(nullptr);
  if (rv == CKR_OK) {
    report.Ok("C_Finalize: " + ResultName(rv));
  } else {
    report.Problem("C_Finalize answered " + ResultName(rv));
  }
  ReleaseLoaded(load.module);
}

}  // namespace

void CheckSetUp(const std::string& wrapperPath, Report& report) {
  BinaryInfo self = ThisProgramInfo();
  ModuleFile wrapper = ReadModuleFile(wrapperPath);
  std::string detail;
  if (!wrapper.present) {
    report.Problem("no wrapper at " + wrapperPath + ": name velpkknw" + ModuleSuffix() +
                   " as the argument, or run the velpkknw-check beside it");
    return;
  }
  if (!IsLibraryOfThisPlatform(wrapper, &detail)) {
    report.Problem("the wrapper cannot be loaded: " + wrapperPath + " (" + detail + ")");
    return;
  }
  if (!SameWidth(wrapper.info, self)) {
    report.Problem("the wrapper " + wrapperPath + " is " + DescribeWidth(wrapper.info) + ", this checker " +
                   DescribeWidth(self) + ": run the velpkknw-check of the wrapper's own folder of the package");
    return;
  }
  report.Ok("wrapper " + wrapperPath + ": " + DescribeWidth(wrapper.info) + ", as this checker" + ApplicationsServed());
  std::string directory;
  std::string realFile;
  if (!CompanionDirectory(wrapperPath, &directory, &realFile)) {
    report.Problem(Cause(InitializeFailure::kOwnDirectoryUnknown, wrapperPath));
    return;
  }
  std::string absolute = AbsolutePath(wrapperPath);
  report.Ok("the wrapper looks for its modules in " + directory +
            (realFile != absolute ? " (beside its real file " + realFile + ", not beside the link)" : std::string()));

  TokenVerdict token = CheckTokenModule(directory, wrapper, report);
  CheckDialogModule(directory, report);
  if (token.unsafe) {
    report.Note("C_Initialize through the wrapper not tried: it would load that token module");
    return;
  }
  CheckThroughWrapper(wrapperPath, token, report);
}
