/*
 * Makes a self-signed certificate and private key for one IP address and writes them as PEM files.
 * It returns false if key or certificate creation, the subjectAltName extension, signing, opening
 * either file or either write fails. Both the EC P-256 key and the certificate are held by
 * unique_ptr, so every early return frees them. The certificate is version 3 (the value 2), valid
 * from a minute ago for one day, has the subject CN camsim and is signed with SHA-256 by its own
 * key.
 */
#pragma once

// A self-signed certificate for a camera's address, made at test time with OpenSSL (P-256,
// a day long, the address as its IP subjectAltName), written as PEM certificate and key files.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

namespace onviftest {

inline bool WriteSelfSigned(const std::string& ip, const std::string& certPath, const std::string& keyPath)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        return false;
    // Function-local static, so each certificate made in one process gets a new serial number: 1,
    // then 2, and so on.
    static long serial = 1;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("camsim"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Subject and issuer are the same certificate, which is what makes the extension context
    // self-signed.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    const std::string san = "IP:" + ip;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (ext == nullptr)
        return false;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return false;
    FILE* c = std::fopen(certPath.c_str(), "w");
    FILE* k = std::fopen(keyPath.c_str(), "w");
    // The && chain stops at the first failure, so a file that failed to open is never written;
    // both files are closed whatever the outcome.
    const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert.get()) == 1 &&
                    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c != nullptr)
        std::fclose(c);
    if (k != nullptr)
        std::fclose(k);
    return ok;
}

} // namespace onviftest
