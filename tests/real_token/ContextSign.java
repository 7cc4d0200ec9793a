// A Java signing application as SunPKCS11 makes them: it logs in with the user PIN when it loads the key
// store and never makes the context-specific login that a key with CKA_ALWAYS_AUTHENTICATE asks for.
//
// usage: java ContextSign CONFIG PIN SIGNATURES DECRYPT
// Signs SIGNATURES times with SHA256withRSA (C_SignInit, C_SignUpdate, C_SignFinal) and verifies each
// signature with the certificate; with DECRYPT "yes", encrypts with the certificate's key and decrypts
// with the token's (RSA PKCS#1: C_DecryptInit, C_Decrypt). Prints one line per step; a failure ends the
// program with the provider's exception, whose text names the token's answer.
import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.security.cert.Certificate;
import java.util.Arrays;
import java.util.Collections;
import javax.crypto.Cipher;

public class ContextSign {
  public static void main(String[] args) throws Exception {
    Provider token = Security.getProvider("SunPKCS11").configure(args[0]);
    KeyStore store = KeyStore.getInstance("PKCS11", token);
    store.load(null, args[1].toCharArray());
    String alias = null;
    for (String name : Collections.list(store.aliases())) {
      if (store.isKeyEntry(name)) alias = name;
    }
    if (alias == null) throw new IllegalStateException("no key entry on the token");
    PrivateKey key = (PrivateKey) store.getKey(alias, null);
    Certificate certificate = store.getCertificate(alias);
    byte[] data = "signed through the wrapper".getBytes(StandardCharsets.UTF_8);

    int signatures = Integer.parseInt(args[2]);
    for (int i = 1; i <= signatures; ++i) {
      Signature signer = Signature.getInstance("SHA256withRSA", token);
      signer.initSign(key);
      signer.update(data);
      byte[] signature = signer.sign();
      Signature verifier = Signature.getInstance("SHA256withRSA");
      verifier.initVerify(certificate.getPublicKey());
      verifier.update(data);
      if (!verifier.verify(signature)) throw new IllegalStateException("signature " + i + " does not verify");
      System.out.println("signature " + i + " verified");
    }

    if (args[3].equals("yes")) {
      Cipher encrypter = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      encrypter.init(Cipher.ENCRYPT_MODE, certificate.getPublicKey());
      byte[] secret = encrypter.doFinal(data);
      Cipher decrypter = Cipher.getInstance("RSA/ECB/PKCS1Padding", token);
      decrypter.init(Cipher.DECRYPT_MODE, key);
      byte[] plain = decrypter.doFinal(secret);
      if (!Arrays.equals(plain, data)) throw new IllegalStateException("decryption gives other bytes");
      System.out.println("decrypted");
    }
  }
}
