// The validation report and its JSON form, and the issue sink that routes findings into errors and
// warnings and keeps at most 50 of each code.
#include "qorv/validate.hpp"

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

std::uint64_t IssueSink::count(std::string_view code) const {
    auto it = counts_.find(std::string(code));
    return it == counts_.end() ? 0 : it->second;
}

ValidationReport IssueSink::finish(std::optional<std::string> version, std::vector<std::string> profile) && {
    ValidationReport report;
    report.valid = errors_.empty();
    report.version = std::move(version);
    report.profile = std::move(profile);
    report.errors = std::move(errors_);
    report.warnings = std::move(warnings_);
    return report;
}

}  // namespace qorv
