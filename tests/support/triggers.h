// The calls that set off the login step, as one value a table row or a test parameter can hold:
// C_Login (without a PIN, or with one of more than 8 bytes), and the three object writes. A
// TriggerCall makes the call with buffers that live as long as it does, so that what reached the
// token can be compared word for word.
#pragma once

#include <stdint.h>
#include <string.h>

#include <ostream>
#include <vector>

#include "tests/support/harness.h"

enum class Trigger { kLogin, kCreate, kDestroy, kSetAttribute };

struct TriggerArgs {
  const char* name;  // in test names: "LoginWithoutPin", "CreateObject", ...
  Trigger call;
  // C_Login: the user type and the application's PIN (NULL: pPin is NULL) with its length.
  CK_USER_TYPE userType = CKU_USER;
  const char* pin = nullptr;
  CK_ULONG pinLength = 0;
  // C_CreateObject: what is made. C_SetAttributeValue: CKA_PRIVATE set to true in place of a new label.
  bool tokenObject = true;
  bool privateObject = true;
  bool makePrivate = false;

  bool IsLogin() const { return call == Trigger::kLogin; }
  unsigned index() const {
    switch (call) {
      case Trigger::kLogin:
        return fn::C_Login;
      case Trigger::kCreate:
        return fn::C_CreateObject;
      case Trigger::kDestroy:
        return fn::C_DestroyObject;
      case Trigger::kSetAttribute:
        return fn::C_SetAttributeValue;
    }
    return 0;
  }
};

inline void PrintTo(const TriggerArgs& trigger, std::ostream* os) { *os << trigger.name; }

inline TriggerArgs LoginWith(const char* name, CK_USER_TYPE userType, const char* pin, CK_ULONG length) {
  TriggerArgs args{name, Trigger::kLogin};
  args.userType = userType;
  args.pin = pin;
  args.pinLength = length;
  return args;
}

inline TriggerArgs Creating(bool tokenObject, bool privateObject) {
  TriggerArgs args{"CreateObject", Trigger::kCreate};
  args.tokenObject = tokenObject;
  args.privateObject = privateObject;
  return args;
}

inline TriggerArgs MakingPrivate() {
  TriggerArgs args{"SetAttributeValue", Trigger::kSetAttribute};
  args.makePrivate = true;
  return args;
}

const char kNineBytePin[] = "123456789";
const TriggerArgs kLoginWithoutPin = LoginWith("LoginWithoutPin", CKU_USER, nullptr, 0);
const TriggerArgs kLoginWithNineBytes = LoginWith("LoginWithNineBytes", CKU_USER, kNineBytePin, 9);
const TriggerArgs kCreateObject = Creating(true, true);  // a private token object
const TriggerArgs kDestroyObject = {"DestroyObject", Trigger::kDestroy};
const TriggerArgs kSetAttributeValue = {"SetAttributeValue", Trigger::kSetAttribute};  // a new label

const TriggerArgs kObjectWrites[] = {kCreateObject, kDestroyObject, kSetAttributeValue};

class TriggerCall {
 public:
  // target: the object C_DestroyObject and C_SetAttributeValue work on.
  TriggerCall(const TriggerArgs& args, CK_OBJECT_HANDLE target = CK_INVALID_HANDLE)
      : args_(args), target_(target), object_(args.tokenObject, args.privateObject, "written object") {
    if (args.pin != nullptr) memcpy(pinBuffer_, args.pin, strlen(args.pin));
    if (args.makePrivate) attribute_ = {CKA_PRIVATE, &yes_, sizeof yes_};
  }
  TriggerCall(const TriggerCall&) = delete;
  TriggerCall& operator=(const TriggerCall&) = delete;

  CK_RV Run(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) {
    switch (args_.call) {
      case Trigger::kLogin:
        return functions->C_Login(session, args_.userType, pin(), args_.pinLength);
      case Trigger::kCreate:
        return functions->C_CreateObject(session, object_.attributes(), object_.count(), &created_);
      case Trigger::kDestroy:
        return functions->C_DestroyObject(session, target_);
      case Trigger::kSetAttribute:
        return functions->C_SetAttributeValue(session, target_, &attribute_, 1);
    }
    return CKR_GENERAL_ERROR;
  }

  // The words the token logs for this call on that session.
  std::vector<uintptr_t> Arguments(CK_SESSION_HANDLE session) {
    switch (args_.call) {
      case Trigger::kLogin:
        return {session, args_.userType, reinterpret_cast<uintptr_t>(pin()), args_.pinLength};
      case Trigger::kCreate:
        return {session, reinterpret_cast<uintptr_t>(object_.attributes()), object_.count(),
                reinterpret_cast<uintptr_t>(&created_)};
      case Trigger::kDestroy:
        return {session, target_};
      case Trigger::kSetAttribute:
        return {session, target_, reinterpret_cast<uintptr_t>(&attribute_), 1};
    }
    return {};
  }

  // The application's PIN buffer as C_Login gets it (NULL when the case passes none).
  CK_UTF8CHAR_PTR pin() { return args_.pin != nullptr ? pinBuffer_ : nullptr; }

 private:
  TriggerArgs args_;
  CK_OBJECT_HANDLE target_;
  CK_UTF8CHAR pinBuffer_[64] = {};  // zero-filled after the text, so a length past it reads zeros
  DataObjectTemplate object_;
  CK_OBJECT_HANDLE created_ = 0;
  char newLabel_[11] = "relabelled";
  CK_BBOOL yes_ = CK_TRUE;
  CK_ATTRIBUTE attribute_ = {CKA_LABEL, newLabel_, 10};
};
