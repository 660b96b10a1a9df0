// SPDX-License-Identifier: MIT
// How the service refuses a call whose client identifier it does not know
// (never issued, ended, or lost with a replica's store), as both ends of the
// wire spell it. The contract declares no exception, so the refusal is the
// middleware's own "unknown exception" reply, whose only content is a text:
// the servant raises Ice::UnknownException with exactly this text, and the
// library, seeing it, authenticates again and repeats the call. That reply
// exists in every version of the middleware's protocol with the same
// layout, so a peer of the older middleware sends and reads it too.
#pragma once

namespace ambrix {

inline constexpr char UNKNOWN_CLIENT[] = "unknown or ended client identifier";

// The same kind of reply when the service's password work is full: nothing
// failed, and the call may be made again in a moment. The whole pool's
// queue; one peer's share (before it authenticated); one service account's
// share (half of the pool).
inline constexpr char PASSWORD_BUSY[] = "too many password checks waiting; try again later";
inline constexpr char PEER_BUSY[] = "too many password checks from this peer at once; try again later";
inline constexpr char ACCOUNT_BUSY[] = "too many password checks from this service account at once; try again later";

// A failure inside the service: this text, then " reference N", the
// number its log gives the failure under.
inline constexpr char INTERNAL_ERROR[] = "internal error of the identity service; see its log,";
// A change refused because the store's disk (or database) is full.
inline constexpr char STORE_FULL[] = "the identity service's store is full; nothing new can be stored (reads still work)";
// The store's database could not be reached or did not answer in time:
// this text, then " reference N" as above. Nothing the call asked for was
// wrong; a change may have been stored or not (its commit's answer lost).
inline constexpr char STORE_UNREACHABLE[] =
    "the identity service cannot reach its store; try again later (a change may or may not have been stored); "
    "see its log,";

// The same when the pool that answers listings of a size that grows with the
// directory is full: the whole pool's queue, or one service account's share.
inline constexpr char LISTING_BUSY[] = "too many listings waiting; try again later";
inline constexpr char ACCOUNT_LISTINGS_BUSY[] = "too many listings from this service account at once; try again later";
// A listing still queued when the service was asked to stop: not run.
inline constexpr char STOPPING[] = "the identity service is stopping; try again later";

}  // namespace ambrix
