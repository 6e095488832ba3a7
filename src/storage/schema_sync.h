#pragma once
// Brings the file's schema up to the table models without altering or
// dropping data: creates missing tables (with their indexes), adds missing
// columns, creates declared indexes that no existing index matches by column
// list, and removes a unique index of a model's table that no declared index
// matches. A column whose declared type differs from its model is left alone
// and reported with one warn line. Nothing is done when the file matches.
//
// The first failing statement ends the synchronisation with its error; what
// ran before it stays (no transaction), and the next opening reads the
// schema afresh.

#include "core/result.h"
#include "storage/database.h"

namespace hx::storage {

Status sync_schema(const Database& db);

// The type word a declared column type is compared as: text; integer (for
// integer and bigint); double (for real and double); any other declared type
// as its lower-cased text.
std::string declared_type_word(std::string_view declared);

}  // namespace hx::storage
