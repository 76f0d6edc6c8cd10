// The validation report and its JSON form, and the issue sink that routes findings into errors and
// warnings, keeps at most 50 of each code, and records the checks that could not run.
#include "qorv/validate.hpp"

#include "base/text.hpp"

namespace qorv {

base::Json to_json(const ValidationIssue& issue) {
    base::Json out = base::Json::object();
    out["code"] = issue.code;
    out["message"] = issue.message;
    out["where"] = issue.where;
    return out;
}

base::Json to_json(const ValidationReport& report) {
    base::Json out = base::Json::object();
    out["valid"] = report.valid;
    out["version"] = report.version ? base::Json(*report.version) : base::Json(nullptr);
    out["profile"] = base::Json::array();
    for (const std::string& word : report.profile)
        out["profile"].push_back(word);
    out["errors"] = base::Json::array();
    for (const ValidationIssue& issue : report.errors)
        out["errors"].push_back(to_json(issue));
    out["warnings"] = base::Json::array();
    for (const ValidationIssue& issue : report.warnings)
        out["warnings"].push_back(to_json(issue));
    // Only an incomplete report carries the member: a complete one keeps the five members callers know.
    if (!report.not_run.empty()) {
        out["not_run"] = base::Json::array();
        for (const CheckNotRun& check : report.not_run) {
            base::Json one = base::Json::object();
            one["code"] = check.code;
            one["message"] = check.message;
            one["folder"] = base::lossy_utf8(check.folder.folder);
            one["reason"] = std::string(folder_reason_name(check.folder.reason));
            if (check.folder.reason == FolderReason::NoSpace)
                one["available"] = check.folder.available;
            out["not_run"].push_back(std::move(one));
        }
    }
    return out;
}

void IssueSink::error(std::string_view code, std::string_view message, std::string_view where) {
    bool downgraded = false;
    for (const std::string& c : downgrade_)
        downgraded = downgraded || c == code;
    offer(downgraded ? warnings_ : errors_, code, message, where);
}

void IssueSink::warning(std::string_view code, std::string_view message, std::string_view where) {
    offer(warnings_, code, message, where);
}

// Counts the finding under its code (one count for both lists) and keeps it unless the cap is passed.
void IssueSink::offer(std::vector<ValidationIssue>& list, std::string_view code, std::string_view message,
                      std::string_view where) {
    std::uint64_t& n = counts_[std::string(code)];
    ++n;
    if (n > MAX_ISSUES_PER_CODE)
        return;
    list.push_back(ValidationIssue{std::string(code), std::string(message), std::string(where)});
}

void IssueSink::not_run(std::string_view code, std::string_view message, UnfitFolder folder) {
    not_run_.push_back(CheckNotRun{std::string(code), std::string(message), std::move(folder)});
}

std::uint64_t IssueSink::count(std::string_view code) const {
    auto it = counts_.find(std::string(code));
    return it == counts_.end() ? 0 : it->second;
}

ValidationReport IssueSink::finish(std::optional<std::string> version, std::vector<std::string> profile) && {
    ValidationReport report;
    // A check that did not run leaves the verdict open: the report is incomplete, not valid.
    report.valid = errors_.empty() && not_run_.empty();
    report.version = std::move(version);
    report.profile = std::move(profile);
    report.errors = std::move(errors_);
    report.warnings = std::move(warnings_);
    report.not_run = std::move(not_run_);
    return report;
}

}  // namespace qorv
