#pragma once
// A run's outcome as plain text, for every receiver of a run's news that
// takes text rather than the JSON document: a title and one line per failed
// step. Plain on purpose: no Markdown or HTML that a `*`, `_` or `<` in an
// error text could break.
//
//   sign: 2 of 24 steps failed for account ******5678
//   like 3: <error>
//   sign-in: <error>
//
// After a run without a failed step the title reads
// "sign: all 24 steps done for account ******5678" and the one line
// "no step failed".

#include <string>
#include <vector>

#include "report/outcome.h"

namespace report {

// The account is shown by its hint (AccountHint) alone.
std::string Title(const sign::Outcome& outcome);

// "STEP: ERROR" per failed step, in run order, each error with the
// account's credentials masked (WithoutCredentials); "no step failed" when
// none failed.
std::vector<std::string> FailureLines(const sign::Outcome& outcome);

// The title, a newline, and the failure lines, each but the last ended by a
// newline: the whole text for a receiver with one text field.
std::string PlainText(const sign::Outcome& outcome);

}  // namespace report
