#!/usr/bin/env bash
# Runs FennowPhone.FindsTheCompanionByDnsSdWhenNoAddressIsKnown against a real avahi-daemon that can
# only multicast on the loopback interface of a network namespace made for this run, with a private
# system bus (see Tests/Support/avahi-namespace.sh). Exit code 77 (a skip for ctest), with the reason
# on one line, when not root, when a network namespace cannot be made here, or when a tool is missing.
#
# Usage: PhoneDnsSdNamespace.sh <FennowPhoneTests executable>
set -euo pipefail

TESTS="$1"
source "$(dirname "${BASH_SOURCE[0]}")/../../../Tests/Support/avahi-namespace.sh"
avahi_namespace_up PhoneDnsSdNamespace fennow-phone-mdns

FENNOW_DNSSD_DAEMON=1 in_namespace "$TESTS" --gtest_filter='FennowPhone.FindsTheCompanionByDnsSd*'
