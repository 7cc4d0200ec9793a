// The 68 Cryptoki 2.x functions in table order: X(index, name, handling, parameters, arguments).
// handling says where a function is implemented:
//   FORWARDED     one jump through the forwarding table to the token module (cryptoki/exports.cpp)
//   LIFECYCLE     loading and releasing the modules (cryptoki/lifecycle.cpp)
//   IDENTITY      answered in a way of our own without login logic (cryptoki/identity.cpp)
//   TRIGGER       the automatic login first (autologin/triggers.cpp)
//   HELD_SESSION  the wrapper's own session (autologin/held_session.cpp)
//   CONTEXT_INIT  an init that marks its session when the key asks for the PIN at every use
//                 (autologin/context_login.cpp)
//   CONTEXT_LOGIN the key's login before the operation's first call on a marked session: a test of the
//                 mark count and the jump while nothing is marked (cryptoki/exports.cpp), the rest in
//                 autologin/context_login.cpp
// Everything that needs the list (the table type, the forwarders, the wrapper's table, the export list,
// the tests' name and index tables) expands this one macro.
#pragma once

// One row per function reads better than the formatter's layout.
// clang-format off
#define CRYPTOKI_FUNCTIONS(X) \
  X(0, C_Initialize, LIFECYCLE, (CK_VOID_PTR pInitArgs), (pInitArgs)) \
  X(1, C_Finalize, LIFECYCLE, (CK_VOID_PTR pReserved), (pReserved)) \
  X(2, C_GetInfo, IDENTITY, (CK_INFO_PTR pInfo), (pInfo)) \
  X(3, C_GetFunctionList, IDENTITY, (CK_FUNCTION_LIST_PTR_PTR ppFunctionList), (ppFunctionList)) \
  X(4, C_GetSlotList, FORWARDED, \
    (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount), \
    (tokenPresent, pSlotList, pulCount)) \
  X(5, C_GetSlotInfo, FORWARDED, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo)) \
  X(6, C_GetTokenInfo, FORWARDED, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo)) \
  X(7, C_GetMechanismList, FORWARDED, \
    (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount), \
    (slotID, pMechanismList, pulCount)) \
  X(8, C_GetMechanismInfo, FORWARDED, \
    (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo), \
    (slotID, type, pInfo)) \
  X(9, C_InitToken, HELD_SESSION, \
    (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel), \
    (slotID, pPin, ulPinLen, pLabel)) \
  X(10, C_InitPIN, FORWARDED, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen), \
    (hSession, pPin, ulPinLen)) \
  X(11, C_SetPIN, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, \
     CK_ULONG ulNewLen), \
    (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen)) \
  X(12, C_OpenSession, HELD_SESSION, \
    (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, \
     CK_SESSION_HANDLE_PTR phSession), \
    (slotID, flags, pApplication, Notify, phSession)) \
  X(13, C_CloseSession, CONTEXT_LOGIN, (CK_SESSION_HANDLE hSession), (hSession)) \
  X(14, C_CloseAllSessions, HELD_SESSION, (CK_SLOT_ID slotID), (slotID)) \
  X(15, C_GetSessionInfo, FORWARDED, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), \
    (hSession, pInfo)) \
  X(16, C_GetOperationState, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen), \
    (hSession, pOperationState, pulOperationStateLen)) \
  X(17, C_SetOperationState, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, \
     CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey), \
    (hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey)) \
  X(18, C_Login, TRIGGER, \
    (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen), \
    (hSession, userType, pPin, ulPinLen)) \
  X(19, C_Logout, FORWARDED, (CK_SESSION_HANDLE hSession), (hSession)) \
  X(20, C_CreateObject, TRIGGER, \
    (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject), \
    (hSession, pTemplate, ulCount, phObject)) \
  X(21, C_CopyObject, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, \
     CK_OBJECT_HANDLE_PTR phNewObject), \
    (hSession, hObject, pTemplate, ulCount, phNewObject)) \
  X(22, C_DestroyObject, TRIGGER, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject)) \
  X(23, C_GetObjectSize, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize), (hSession, hObject, pulSize)) \
  X(24, C_GetAttributeValue, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount), \
    (hSession, hObject, pTemplate, ulCount)) \
  X(25, C_SetAttributeValue, TRIGGER, \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount), \
    (hSession, hObject, pTemplate, ulCount)) \
  X(26, C_FindObjectsInit, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount), (hSession, pTemplate, ulCount)) \
  X(27, C_FindObjects, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, \
     CK_ULONG_PTR pulObjectCount), \
    (hSession, phObject, ulMaxObjectCount, pulObjectCount)) \
  X(28, C_FindObjectsFinal, FORWARDED, (CK_SESSION_HANDLE hSession), (hSession)) \
  X(29, C_EncryptInit, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey)) \
  X(30, C_Encrypt, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, \
     CK_ULONG_PTR pulEncryptedDataLen), \
    (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen)) \
  X(31, C_EncryptUpdate, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, \
     CK_ULONG_PTR pulEncryptedPartLen), \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)) \
  X(32, C_EncryptFinal, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen), \
    (hSession, pLastEncryptedPart, pulLastEncryptedPartLen)) \
  X(33, C_DecryptInit, CONTEXT_INIT, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey)) \
  X(34, C_Decrypt, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, \
     CK_ULONG_PTR pulDataLen), \
    (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen)) \
  X(35, C_DecryptUpdate, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, \
     CK_ULONG_PTR pulPartLen), \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)) \
  X(36, C_DecryptFinal, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen), \
    (hSession, pLastPart, pulLastPartLen)) \
  X(37, C_DigestInit, FORWARDED, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism), \
    (hSession, pMechanism)) \
  X(38, C_Digest, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, \
     CK_ULONG_PTR pulDigestLen), \
    (hSession, pData, ulDataLen, pDigest, pulDigestLen)) \
  X(39, C_DigestUpdate, FORWARDED, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
    (hSession, pPart, ulPartLen)) \
  X(40, C_DigestKey, FORWARDED, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey)) \
  X(41, C_DigestFinal, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen), \
    (hSession, pDigest, pulDigestLen)) \
  X(42, C_SignInit, CONTEXT_INIT, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey)) \
  X(43, C_Sign, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
     CK_ULONG_PTR pulSignatureLen), \
    (hSession, pData, ulDataLen, pSignature, pulSignatureLen)) \
  X(44, C_SignUpdate, CONTEXT_LOGIN, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
    (hSession, pPart, ulPartLen)) \
  X(45, C_SignFinal, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen), \
    (hSession, pSignature, pulSignatureLen)) \
  X(46, C_SignRecoverInit, CONTEXT_INIT, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey)) \
  X(47, C_SignRecover, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
     CK_ULONG_PTR pulSignatureLen), \
    (hSession, pData, ulDataLen, pSignature, pulSignatureLen)) \
  X(48, C_VerifyInit, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey)) \
  X(49, C_Verify, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
     CK_ULONG ulSignatureLen), \
    (hSession, pData, ulDataLen, pSignature, ulSignatureLen)) \
  X(50, C_VerifyUpdate, FORWARDED, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
    (hSession, pPart, ulPartLen)) \
  X(51, C_VerifyFinal, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen), \
    (hSession, pSignature, ulSignatureLen)) \
  X(52, C_VerifyRecoverInit, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
    (hSession, pMechanism, hKey)) \
  X(53, C_VerifyRecover, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, \
     CK_ULONG_PTR pulDataLen), \
    (hSession, pSignature, ulSignatureLen, pData, pulDataLen)) \
  X(54, C_DigestEncryptUpdate, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, \
     CK_ULONG_PTR pulEncryptedPartLen), \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)) \
  X(55, C_DecryptDigestUpdate, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, \
     CK_ULONG_PTR pulPartLen), \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)) \
  X(56, C_SignEncryptUpdate, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, \
     CK_ULONG_PTR pulEncryptedPartLen), \
    (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)) \
  X(57, C_DecryptVerifyUpdate, CONTEXT_LOGIN, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, \
     CK_ULONG_PTR pulPartLen), \
    (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)) \
  X(58, C_GenerateKey, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, \
     CK_OBJECT_HANDLE_PTR phKey), \
    (hSession, pMechanism, pTemplate, ulCount, phKey)) \
  X(59, C_GenerateKeyPair, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, \
     CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, \
     CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey), \
    (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, \
     ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey)) \
  X(60, C_WrapKey, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, \
     CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen), \
    (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen)) \
  X(61, C_UnwrapKey, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, \
     CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, \
     CK_OBJECT_HANDLE_PTR phKey), \
    (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey)) \
  X(62, C_DeriveKey, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, \
     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey), \
    (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey)) \
  X(63, C_SeedRandom, IDENTITY, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen), \
    (hSession, pSeed, ulSeedLen)) \
  X(64, C_GenerateRandom, FORWARDED, \
    (CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen), \
    (hSession, RandomData, ulRandomLen)) \
  X(65, C_GetFunctionStatus, FORWARDED, (CK_SESSION_HANDLE hSession), (hSession)) \
  X(66, C_CancelFunction, FORWARDED, (CK_SESSION_HANDLE hSession), (hSession)) \
  X(67, C_WaitForSlotEvent, FORWARDED, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved), \
    (flags, pSlot, pReserved))
// clang-format on

#define CRYPTOKI_FUNCTION_COUNT 68

// CRYPTOKI_IS_FORWARDED(handling): 1 for a plain pass-through, 0 for a function with behaviour of its own.
#define CRYPTOKI_IS_FORWARDED(handling) CRYPTOKI_FORWARDED_##handling
#define CRYPTOKI_FORWARDED_FORWARDED 1
#define CRYPTOKI_FORWARDED_LIFECYCLE 0
#define CRYPTOKI_FORWARDED_IDENTITY 0
#define CRYPTOKI_FORWARDED_TRIGGER 0
#define CRYPTOKI_FORWARDED_HELD_SESSION 0
#define CRYPTOKI_FORWARDED_CONTEXT_INIT 0
#define CRYPTOKI_FORWARDED_CONTEXT_LOGIN 0

// CRYPTOKI_IS_CONTEXT_LOGIN(handling): 1 for a function that forwards unchanged while no context login
// is due on its session (an init: when the token refuses it), 0 otherwise.
#define CRYPTOKI_IS_CONTEXT_LOGIN(handling) CRYPTOKI_CONTEXT_LOGIN_##handling
#define CRYPTOKI_CONTEXT_LOGIN_FORWARDED 0
#define CRYPTOKI_CONTEXT_LOGIN_LIFECYCLE 0
#define CRYPTOKI_CONTEXT_LOGIN_IDENTITY 0
#define CRYPTOKI_CONTEXT_LOGIN_TRIGGER 0
#define CRYPTOKI_CONTEXT_LOGIN_HELD_SESSION 0
#define CRYPTOKI_CONTEXT_LOGIN_CONTEXT_INIT 1
#define CRYPTOKI_CONTEXT_LOGIN_CONTEXT_LOGIN 1
