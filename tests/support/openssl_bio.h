// An owned OpenSSL memory or file BIO of the test support's TLS parts, freed when dropped.
//
//   std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
#pragma once

#include <openssl/bio.h>

namespace kelvane::testing {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace kelvane::testing
