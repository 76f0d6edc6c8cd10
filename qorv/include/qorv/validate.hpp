// Validation: any file, however broken, becomes a report of coded findings (errors and warnings) instead of
// an error. The issue sink routes and caps the findings; the validator runs the structure, record, anchor
// and integrity checks over one opened file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "qorv/reader.hpp"

namespace qorv {

// One finding: its code ("E" or "W" and three digits), the finding in words, and where it was found (a
// fixed word such as "header", a table, key or record path such as "units/u1", or the file's path).
struct ValidationIssue {
    std::string code;
    std::string message;
    std::string where;
    bool operator==(const ValidationIssue&) const = default;
};

// A check that could not run, and why: its code (the code it reports a fault with), the reason in words, and the
// folder its working copy could not be made in, with that folder's fault (and, when full, the space free
// there). The report says nothing of what that check examines.
struct CheckNotRun {
    std::string code;
    std::string message;
    UnfitFolder folder;
    bool operator==(const CheckNotRun&) const = default;
};

// The result of a validation. `valid` is true exactly when `errors` is empty and every check ran: a report
// with a check that did not run is incomplete, never valid.
struct ValidationReport {
    bool valid = false;
    std::optional<std::string> version;  // absent when validation stopped before the version was known
    std::vector<std::string> profile;    // the profile words the document declares; empty when not read
    std::vector<ValidationIssue> errors;
    std::vector<ValidationIssue> warnings;
    std::vector<CheckNotRun> not_run;  // the checks that could not run (no folder fit for their working copy)
    bool operator==(const ValidationReport&) const = default;
};

// The JSON form of a report: "valid", "version" (null when absent), "profile", "errors", "warnings", in this
// order; each issue as "code", "message", "where". A report with a check that did not run ends with "not_run":
// each such check as "code", "message", "folder", "reason" ("no_space", "read_only", "forbidden" or "missing")
// and, for "no_space", "available" (the bytes free there); a complete report has no such member.
base::Json to_json(const ValidationIssue& issue);
base::Json to_json(const ValidationReport& report);

// A report holds at most this many findings of one code.
inline constexpr std::uint64_t MAX_ISSUES_PER_CODE = 50;

// The findings of one validation run: routes each into errors or warnings and drops those of a code beyond
// the 50th. Used by one run on one thread; consumed by finish.
class IssueSink {
public:
    IssueSink() = default;

    // Offers a finding of an error code: recorded as an error, or as a warning when the code is downgraded.
    void error(std::string_view code, std::string_view message, std::string_view where);
    // Offers a finding that is always recorded as a warning.
    void warning(std::string_view code, std::string_view message, std::string_view where);
    // Records that the check reporting `code` could not run, its working copy refused by a folder: no finding.
    void not_run(std::string_view code, std::string_view message, UnfitFolder folder);
    // The report: the findings and the checks not run as they stand, with the version and the profile words
    // given; valid only when there is no error and every check ran.
    ValidationReport finish(std::optional<std::string> version, std::vector<std::string> profile) &&;

    // Codes whose error findings are recorded as warnings (empty when a run starts).
    const std::vector<std::string>& downgrade() const { return downgrade_; }
    void set_downgrade(std::vector<std::string> codes) { downgrade_ = std::move(codes); }

    const std::vector<ValidationIssue>& errors() const { return errors_; }
    const std::vector<ValidationIssue>& warnings() const { return warnings_; }
    // How many findings of a code were offered so far, kept or not.
    std::uint64_t count(std::string_view code) const;

private:
    void offer(std::vector<ValidationIssue>& list, std::string_view code, std::string_view message,
               std::string_view where);

    std::vector<ValidationIssue> errors_;
    std::vector<ValidationIssue> warnings_;
    std::vector<CheckNotRun> not_run_;
    std::vector<std::string> downgrade_;
    std::unordered_map<std::string, std::uint64_t> counts_;
};

// Validates the file at `path`. Never fails: a file that cannot be opened gives a report with one finding.
ValidationReport validate_file(const std::string& path);
// The same with other opening limits (the fuzz target's small ones); the required-extension check of
// opening is always skipped, since the validator reports required extensions itself.
ValidationReport validate_file(const std::string& path, const ReaderOptions& options);

// Validates an opened file, offering every finding to `sink`, and returns the sink's report. Never fails
// and never writes to the file.
ValidationReport validate(OpenedConnection opened, IssueSink sink);

// ---------------------------------------------------------------------------------------------------------
// Anchor and fragment checks

// The number of code points of a unit's text once brought to Normalization Form C: what a `chars` range of
// an anchor in that unit is checked against.
std::uint64_t unit_code_points(std::string_view unit_text);

// Checks one stored anchor text (none for NULL) and offers at most one finding at `where`. With the code
// points of the anchor's unit text (`unit_code_points`), a `chars` range is also checked against them.
void check_anchor_text(IssueSink& sink, const std::optional<std::string>& anchor,
                       std::optional<std::uint64_t> unit_code_points, std::string_view where);

// The first fault of a parsed anchor as (code, message), or none. `check_range` compares a well-formed
// `chars` range with `code_points`.
std::optional<std::pair<std::string, std::string>> check_anchor(const base::Json& anchor, bool check_range,
                                                                std::uint64_t code_points);

// Warns (W103) about every fragment that ends in a later unit of another matter, or that runs between a page
// with a printed folio and one without. Reports nothing about malformed data and never fails.
void check_fragment_crossings(const Reader& reader, IssueSink& sink);

// The id of the unit a fragment ends in: the first unit entry ({"id", "anchor"}) after the fragment's own
// unit whose anchor equals the end anchor once "chars" and "region" are removed from both; none when there
// is no such unit.
std::optional<std::string> find_end_unit(const std::vector<base::Json>& units, std::string_view unit_id,
                                         const base::Json& end_anchor);

// A copy of a value without the members "chars" and "region" when it is an object.
base::Json strip_position(const base::Json& value);

// Whether a value (null pointer for none) is a finite number without a fractional part.
bool is_integral_number(const base::Json* value);

}  // namespace qorv
