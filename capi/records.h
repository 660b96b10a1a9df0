// SPDX-License-Identifier: MIT
// Contract values to caller-owned C data and back. Every block handed out
// comes from malloc; a converter that runs out of heap throws std::bad_alloc
// and leaves nothing allocated behind.
#pragma once

#include "ambrix_im.h"

#include <IdentityManager.h>

#include <memory>
#include <string>

namespace ambrix::contract {
using namespace ::com::kelvane::is::ambrix;
}

// Owning handle for C data whose release function is Release.
template <auto Release>
struct Releaser {
    template <class P>
    void operator()(P p) const { Release(p); }
};
template <class T, auto Release>
using COwned = std::unique_ptr<T, Releaser<Release>>;

// An empty contract string gives NULL, any other a new GB2312 text.
char* String_to_CStr(const std::string& text);
// Every element, in order; an empty element becomes "" (never NULL), so the
// array ends only at its terminator.
char** StringSeq_to_CStrArray(const ambrix::contract::StringSeq& texts);
// The entries up to the first NULL (none for a NULL array), each in UTF-8.
ambrix::contract::StringSeq CStrArray_to_StringSeq(char* const* texts);

_tagAbxGroup* Group_to_CGroup(const ambrix::contract::Group& group);
// A null handle gives a record whose members are both NULL.
_tagAbxIdentity* Identity_to_CIdentity(const ambrix::contract::IdentityPtr& identity);
_tagAbxSSOToken* SSOToken_to_CSSOToken(const ambrix::contract::SSOTokenPtr& token);
_tagAbxMap* Map_to_CMap(const std::string& key, const ambrix::contract::StringSeq& values);

_tagAbxGroup** GroupSeq_to_CGroupArray(const ambrix::contract::GroupSeq& groups);
_tagAbxIdentity** IdentitySeq_to_CIdentityArray(const ambrix::contract::IdentitySeq& identities);
_tagAbxMap** MapSeq_to_CMapArray(const ambrix::contract::attrMap& attributes);

// The wire forms of C records the callers hand in; neither record nor its
// name (and, for a group, its id) may be NULL.
ambrix::contract::AttributePtr CAttribute_to_AbxAttribute(const _tagAbxAttribute* attribute);
ambrix::contract::Group CGroup_to_Group(const _tagAbxGroup* group);
