// SPDX-License-Identifier: MIT
// The server's mapping of the contract's string sequences. The middleware
// checks a received sequence's count against the bytes left in the message,
// but it adds the count to its position in a 32-bit int: a count near 2^31
// wraps that sum negative and passes, and the middleware then makes room for
// two billion strings (64 GiB) before reading any of them. Any peer could
// send such a request, before it has authenticated.
//
// The middleware sizes a sequence through the constructor that takes a
// count, so this is where such a count is refused, with the error its own
// check would have raised. No count this large can be real: a message
// holds at least one byte per string, and the middleware's message size
// limit (Ice.MessageSizeMax, 1 MiB unless raised) keeps it far below 1 GiB.
#pragma once

#include <Ice/LocalException.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ambrix::server {

class CheckedStringSeq : public std::vector<std::string> {
public:
    static constexpr size_type MAX_COUNT = size_type(1) << 30;

    CheckedStringSeq() = default;
    explicit CheckedStringSeq(size_type count) : std::vector<std::string>(checked(count)) {}
    // Lists the server builds itself.
    CheckedStringSeq(std::vector<std::string> strings) : std::vector<std::string>(std::move(strings)) {}
    CheckedStringSeq(std::initializer_list<std::string> strings) : std::vector<std::string>(strings) {}

private:
    static size_type checked(size_type count) {
        // The peer sees the file named: not the path it was built at.
        if (count > MAX_COUNT) throw Ice::UnmarshalOutOfBoundsException("checked_string_seq.h", __LINE__);
        return count;
    }
};

}  // namespace ambrix::server
