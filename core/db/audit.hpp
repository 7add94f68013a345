// The audit log's fixed action texts, for the modules that write rows and
// the queries that look for them.
#pragma once

#include <string_view>

namespace bramblekey::db {

// The fixed texts of the audit log that several modules write.
namespace action {
inline constexpr std::string_view kTaskSecret = "task.secret";
inline constexpr std::string_view kTaskApproval = "task.approval";
inline constexpr std::string_view kTaskHuman = "task.human";
inline constexpr std::string_view kStore = "store";
inline constexpr std::string_view kGrantSkipped = "grant.skipped";
inline constexpr std::string_view kInject = "inject";
inline constexpr std::string_view kAdopt = "adopt";
inline constexpr std::string_view kAdoptGenerated = "adopt.generated";
inline constexpr std::string_view kOnDiskMiss = "on_disk.miss";
inline constexpr std::string_view kDenyHonored = "deny.honored";
inline constexpr std::string_view kProbeRejected = "probe.rejected";
inline constexpr std::string_view kApprove = "approve";
inline constexpr std::string_view kDeny = "deny";
inline constexpr std::string_view kHumanDone = "human.done";
inline constexpr std::string_view kRotate = "rotate";
inline constexpr std::string_view kRotateSkip = "rotate.skip";
inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kFalseReport = "false_report";
inline constexpr std::string_view kReportUnverified = "report.unverified";
inline constexpr std::string_view kWorkspaceReplaced = "workspace.replaced";
inline constexpr std::string_view kWorkspaceRevoke = "workspace.revoke";
inline constexpr std::string_view kWorkspaceForget = "workspace.forget";
inline constexpr std::string_view kForget = "forget";
inline constexpr std::string_view kCheckRejected = "check.rejected";
inline constexpr std::string_view kImport = "import";
inline constexpr std::string_view kExport = "export";
}  // namespace action

}  // namespace bramblekey::db
