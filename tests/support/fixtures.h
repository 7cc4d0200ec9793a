// The fixture ladder the suites stand on: an initialized scenario, then a session opened on slot
// one, then that session logged in as the user. Each rung is a template over the GoogleTest base, so
// that TEST_F suites (testing::Test) and TEST_P suites (testing::TestWithParam<...>) climb the same
// ladder. A suite picks its files and route by overriding Options() (GetParam() may be used there),
// its session's flags by overriding SessionFlags(), and what must be in place before C_Initialize by
// overriding BeforeInitialize().
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "tests/support/harness.h"

template <typename Base = testing::Test>
class InitializedTest : public Base {
 protected:
  virtual ScenarioOptions Options() const { return ScenarioOptions(); }
  virtual void BeforeInitialize() {}

  void SetUp() override {
    scenario_.emplace(Options());
    token = scenario_->token();
    dialog = scenario_->dialog();
    f = scenario_->functions();
    ASSERT_NE(f, nullptr);
    BeforeInitialize();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_CKR(scenario_->Initialize(), CKR_OK);
  }

  Scenario& scenario() { return *scenario_; }

  FakeTokenControl* token = nullptr;
  FakeDialogControl* dialog = nullptr;  // NULL on the direct route and without a dialog file
  CK_FUNCTION_LIST* f = nullptr;        // the table the case calls

 private:
  std::optional<Scenario> scenario_;
};

template <typename Base = testing::Test>
class SessionTest : public InitializedTest<Base> {
 protected:
  virtual CK_FLAGS SessionFlags() const { return kRwSession; }

  void SetUp() override {
    InitializedTest<Base>::SetUp();
    if (testing::Test::HasFatalFailure()) return;
    session = this->scenario().OpenSession(kSlotOne, SessionFlags());
    ASSERT_NE(session, CK_INVALID_HANDLE);
  }

  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

// Logged in through the table the case calls, with the fake's four-byte PIN: a PIN the wrapper
// passes on unchanged, so no prompt is involved.
template <typename Base = testing::Test>
class UserSessionTest : public SessionTest<Base> {
 protected:
  void SetUp() override {
    SessionTest<Base>::SetUp();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_CKR(LogIn(this->f, this->session), CKR_OK);
  }
};

// A TEST_P suite whose parameter is the route, or whose parameter's second element is.
template <typename Base>
class RouteOptions : public Base {
 protected:
  ScenarioOptions Options() const override {
    ScenarioOptions options;
    options.route = RouteOf(this->GetParam());
    return options;
  }

 private:
  static Route RouteOf(Route route) { return route; }
  template <typename Case>
  static Route RouteOf(const std::tuple<Case, Route>& param) {
    return std::get<1>(param);
  }
};

// A suite on the fake token alone, called through its own table.
template <typename Base>
class DirectRoute : public Base {
 protected:
  ScenarioOptions Options() const override {
    ScenarioOptions options;
    options.route = Route::kDirect;
    return options;
  }
};

// Parameter names "<case>_<route>" for the suites that run each case on both routes.
template <typename Case>
std::string CaseOnRouteName(const testing::TestParamInfo<std::tuple<Case, Route>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + RouteName(std::get<1>(info.param));
}
