// Results by name in failure messages. CK_RV is an unsigned long, so GoogleTest's own printers show a
// bare number; EXPECT_CKR / ASSERT_CKR compare two results and print each as
// "CKR_FUNCTION_NOT_SUPPORTED (0x54)", and RvName gives the same text for messages of one's own.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cryptoki.h"

// "CKR_PIN_INCORRECT (0xA0)"; a value without a name here as "0x80000001".
std::string RvName(CK_RV rv);

testing::AssertionResult RvEqual(const char* actualText, const char* expectedText, CK_RV actual, CK_RV expected);

#define EXPECT_CKR(actual, expected) EXPECT_PRED_FORMAT2(RvEqual, actual, expected)
#define ASSERT_CKR(actual, expected) ASSERT_PRED_FORMAT2(RvEqual, actual, expected)
