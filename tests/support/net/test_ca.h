// A certificate authority made for one test, and certificates it issues.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/quic/tls.h"

namespace quorvane::net::test {

struct TestCa {
    std::shared_ptr<const quic::CertifiedKey> authority;
    // The authority's certificate as PEM: the trust anchor clients load.
    std::string pem;
};

Result<TestCa> make_test_ca(std::string_view common_name);
// A fresh key and a certificate for the DNS name `name`, signed by `ca`.
Result<std::shared_ptr<const quic::CertifiedKey>> issue_certificate(const TestCa& ca,
                                                                    std::string_view name);

// A certificate naming the IPv4 address `address` (and no DNS name), signed by `ca`.
Result<std::shared_ptr<const quic::CertifiedKey>> issue_ip_certificate(const TestCa& ca,
                                                                       std::string_view address);
// A certificate for `name` whose validity ended a day ago.
Result<std::shared_ptr<const quic::CertifiedKey>> issue_expired_certificate(const TestCa& ca,
                                                                            std::string_view name);

}  // namespace quorvane::net::test
