#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <boost/asio/signal_set.hpp>

#include "accounts/admin_manager.h"
#include "accounts/admin_password_reset.h"
#include "accounts/user_manager.h"
#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "config/system_log.h"
#include "core/daemon_arguments.h"
#include "core/daemon_process.h"
#include "core/file_handle_budget.h"
#include "core/global_function.h"
#include "core/heap_trim.h"
#include "core/io_service.h"
#include "core/startup_housekeeping.h"
#include "core/xml_file.h"
#include "db/access_mysql_data.h"
#include "db/access_odbc_data.h"
#include "db/audit_writer.h"
#include "db/sqlite_bookmark.h"
#include "db/sqlite_web_link_rows.h"
#include "domain/domain_manager.h"
#include "domain/domain_objects.h"
#include "domain/gateway_links.h"
#include "domain/gateway_timers.h"
#include "domain/session_factories.h"
#include "events/event_admin_functions.h"
#include "events/event_manager.h"
#include "events/ftp_event_bridge.h"
#include "events/script_mail.h"
#include "events/script_message_mail.h"
#include "events/script_runner.h"
#include "events/smtp_record_tester.h"
#include "events/ssh_event_bridge.h"
#include "events/system_task.h"
#include "events/task_functions.h"
#include "events/web_event_bridge.h"
#include "events/web_file_event_bridge.h"
#include "events/web_login_event_bridge.h"
#include "ftp/ftp_session_factory.h"
#include "http/web_session.h"
#include "http/web_session_factory.h"
#include "script/lua_page_runner.h"
#include "script/lua_state_manager.h"
#include "sftp/sftp_session.h"
#include "sftp/ssh_admission_environment.h"
#include "sftp/ssh_algorithms.h"
#include "sftp/ssh_debug_log.h"
#include "sftp/ssh_startups.h"
#include "verify/upload_check.h"
#include "vfs/list_cache_manager.h"
#include "vfs/partial_upload_sweep.h"
#include "vfs/user_file_manager.h"
#include "vfs/web_link_rows.h"

namespace {

constexpr int kMaxWorkers = 256;

// Transfers may hold only part of the raised limit: the rest stays for accepts, so that a user
// holding many files cannot lock everyone out. The places of SSH connections logging in grow
// with it too (an administrator may set them through the environment, read later).
void raise_open_file_limit() {
    const std::size_t limit = g_RaiseOpenFileLimit();
    CFileHandleBudget::Process().SetLimits(CFileHandleBudget::LimitsFor(limit));
    CSshStartups::Process().SetLimits(CSshStartups::LimitsFor(limit));
    CFileHandleBudget::Process().SetOtherDomainsServe(
        [](const std::string& domain) { return g_OtherDomainServes(domain); });
}

// Tests shorten the scripts' time limit through the environment, in milliseconds.
void read_script_time_limit() {
    const char* text = std::getenv("TULF_SCRIPT_TIME_LIMIT_MS");
    if (!text || !*text) {
        return;
    }
    char* end = nullptr;
    const long long milliseconds = std::strtoll(text, &end, 10);
    if (*end == '\0' && milliseconds > 0) {
        g_SetEventScriptTimeLimit(std::chrono::milliseconds(milliseconds));
    }
}

// Tests bound the audit table lower through the environment, in rows.
void read_audit_bound() {
    const char* text = std::getenv("TULF_AUDIT_MAX_ROWS");
    if (!text || !*text) {
        return;
    }
    char* end = nullptr;
    const long long rows = std::strtoll(text, &end, 10);
    if (*end == '\0' && rows > 0) {
        CAuditWriter::Instance().SetMaxRows(rows);
    }
}

// A handler's exception must not take its worker with it: a client able to trigger a few
// of them would otherwise stop the server.
void WorkThread() {
    for (;;) {
        try {
            g_io_service().run();
            return;
        } catch (const std::exception& error) {
            CSingletonBase<CSystemLog>::instance()->AddLog(2, error.what());
        }
    }
}

// The SSH library's log, capped and rotated; the error stream follows it.
void open_ssh_debug_log(CSshDebugLog& log) {
    CGlobalOptionManager* options = CSingletonBase<CGlobalOptionManager>::instance();
    if (options->GetOptionStr(GlobalOption::SSHLogPath).IsEmpty()) {
        options->SetOption(GlobalOption::SSHLogPath, CStdStr("Log/ssh_debug_log"));
    }
    const CStdStr log_path = options->GetOptionStr(GlobalOption::SSHLogPath);
    if (log.Open(g_GetAppPath() + log_path, CSshDebugLog::kDefaultMaxBytes, true)) {
        log.InstallAsLibraryLog();
    }
}

// The server-wide settings hold the server's own rules and identity: on a file that cannot be
// read the server does not start on defaults, and says why to whoever started it.
bool server_settings_readable() {
    const CStdStr problem = CSingletonBase<CGlobalOptionManager>::instance()->LoadError();
    if (problem.empty()) {
        return true;
    }
    // The store goes first: one that never read its file holds zeros, which would switch the
    // system log's file off too.
    CSingletonBase<CGlobalOptionManager>::uninstance();
    const CStdStr sentence = "The server does not start: " + problem +
                             " The file is left as it is; mend it, then start the server again.";
    CSingletonBase<CSystemLog>::instance()->AddLog(2, sentence);
    g_ReportStartFailure("TULM ERROR: " + sentence);
    return false;
}

// The status the process ends with.
int main_loop() {
    raise_open_file_limit();
    read_script_time_limit();
    read_audit_bound();
    g_ApplySshAdmissionEnvironment();
    boost::asio::io_context& io = g_io_service();
    OPENSSL_add_all_algorithms_noconf();
    ssh_init();

    // Later subsystems reach into earlier ones only through these registrations.
    g_RegisterSmtpRecordTester();
    g_RegisterScriptMailFunctions();
    g_RegisterSshEventBridge();
    g_RegisterFtpEventBridge();
    g_RegisterWebEventBridge();
    g_RegisterFtpSessions();
    g_RegisterWebSessions();
    g_RegisterSftpSessionFactory(&g_CreateSftpSession);
    g_RegisterGatewayLinks();
    g_RegisterMysqlAccountStore();
    g_RegisterOdbcAccountStore();
    g_RegisterUploadCheck();
    g_RegisterWebLoginEventBridge();
    g_RegisterWebFileEventBridge();
    g_RegisterScriptMessageMailer();
    g_RegisterLuaPageRunner();
    g_RegisterTaskFunctions();
    g_AddAdministrationFamily(&g_EventAdminFunctions);
    CUserManager::SetListCacheReset([] { CListCacheManager::RemoveAllCache(); });

    // First, so that every settings and account load can report a file it had to restore.
    CSingletonBase<CSystemLog>::instance();
    g_SetXmlRecoveryLog([](const CStdStr& line) {
        if (CSingletonBase<CSystemLog>::exists()) {
            CSingletonBase<CSystemLog>::instance()->AddLog(2, line);
        }
    });
    CSingletonBase<CAdminLog>::instance();
    CSingletonBase<CAdminManager>::instance();
    CSingletonBase<CGlobalOptionManager>::instance();
    if (!server_settings_readable()) {
        CSingletonBase<CAdminManager>::uninstance();
        CSingletonBase<CAdminLog>::uninstance();
        g_SetXmlRecoveryLog(nullptr);
        CSingletonBase<CSystemLog>::uninstance();
        ssh_finalize();
        return EXIT_FAILURE;
    }
    CSingletonBase<CAdminOptionManager>::instance();
    CDomainManager* domains = CSingletonBase<CDomainManager>::instance();
    domains->SetDomainObjectHooks(LaterDomainObject::EventManager,
                                  g_MakeDomainObjectHooks<CEventManager>());
    domains->SetDomainObjectHooks(LaterDomainObject::UserFileManager,
                                  g_MakeDomainObjectHooks<CUserFileManager>());
    int workers =
        CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(GlobalOption::MaxThreadPool);
    workers = std::max(0, std::min(workers, kMaxWorkers));
    // Connections run on services of their own thread each; the shared workers take the rest.
    // More connection threads than processors the daemon may use only take turns on them, each
    // waking for fewer events. Set up before the listeners, which accept onto them, and held
    // until everything a connection may use is ready, as the shared workers are.
    auto connection_services =
        std::make_unique<CPinnedIoServices>(std::min(workers, g_UsableProcessors()), workers, true);
    // Before any domain reads its host key: the first start would otherwise present another
    // key than every later one.
    createDefaultSSHKey();
    domains->LoadDomains();
    g_WarnOfWeakSshAlgorithms(domains->LoadedDomainNames());
    CSingletonBase<CSystemTask>::instance()->LoadAllTasks();

    // Termination signals take the same road as the administration stop request, so the
    // stop sequence saves users, statistics and queued log lines. Taken before the start is
    // reported: a stop asked for at once (a service manager, a script) is held until the
    // workers run, instead of ending the process without its stop sequence.
    boost::asio::signal_set stop_signals(io, SIGTERM, SIGINT);
    stop_signals.async_wait([&io](const boost::system::error_code& error, int) {
        if (!error) {
            io.stop();
        }
    });

    // A disk too full for sign-ins is said before the start is reported, on the console that a
    // service manager keeps in its journal, and in the system log where it still can be.
    for (const CStdStr& sentence : unwritableFolders()) {
        g_SayOnConsole("TULM ERROR: " + sentence);
        CSingletonBase<CSystemLog>::instance()->AddLog(2, sentence);
    }
    CSingletonBase<CSystemLog>::instance()->AddLog(1, "Tulm FTP Server started.");
    g_ReportStarted();

    clearExpiredSession();
    removeInterruptedSaves();
    g_SweepLeftPartialUploads(domains->LoadedDomainNames());
    restoreCustomizedPage();
    copyBackgroundImage();

    CSshDebugLog ssh_debug_log;
    open_ssh_debug_log(ssh_debug_log);

    auto lua_states = std::make_unique<CLuaStateManager>(workers);
    auto list_cache = std::make_unique<CListCacheManager>();
    const std::shared_ptr<CGatewayTimers> gateway_timers = g_StartGatewayTimers();
    auto bookmarks = std::make_unique<SQLiteBookmark>();
    CSQLiteWebLinkRows web_link_rows;
    g_SetWebLinkRows(&web_link_rows);

    connection_services->Run();
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int i = 0; i < workers; ++i) {
        pool.emplace_back(WorkThread);
    }
    for (auto& worker : pool) {
        worker.join();
    }
    connection_services.reset();
    // Before the domains close: the accounts store what the cut transfers moved.
    web_session::CutStoppedTransfers();
    g_SetWebLinkRows(nullptr);
    g_UnregisterUploadCheck();
    gateway_timers->Stop();
    g_UnregisterSshEventBridge();
    g_UnregisterFtpEventBridge();
    g_UnregisterWebEventBridge();
    g_RegisterWebPageRunner(nullptr);
    g_RegisterAdminSessionCheck(nullptr);
    g_UnregisterWebLoginEventBridge();
    g_UnregisterWebFileEventBridge();
    g_UnregisterScriptMessageMailer();

    CSingletonBase<CSystemLog>::instance()->AddLog(1, "Tulm FTP Server stopped.");
    ssh_debug_log.Close();

    // Users of the option stores and logs go first, so nothing recreates them once closed.
    CSingletonBase<CSystemTask>::uninstance();
    CSingletonBase<CDomainManager>::uninstance();
    CSingletonBase<CAdminManager>::uninstance();
    // The audit rows of the sessions just closed, while the options still name the file.
    CAuditWriter::Instance().Stop();
    CSingletonBase<CAdminOptionManager>::uninstance();
    CSingletonBase<CGlobalOptionManager>::uninstance();
    CSingletonBase<CAdminLog>::uninstance();
    g_SetXmlRecoveryLog(nullptr);
    CSingletonBase<CSystemLog>::uninstance();
    ssh_finalize();

    bookmarks.reset();
    list_cache.reset();
    lua_states.reset();
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    g_CloseInheritedDescriptors();
    // A command line not understood touches nothing: no fork, no pid file.
    const DaemonArguments arguments = g_ReadDaemonArguments(argc, argv);
    if (arguments.action == DaemonArguments::Action::Usage) {
        std::cerr << g_DaemonUsage(arguments);
        return kUsageStatus;
    }
    check_dir();
    // The offline way back in for a site whose administrators are locked out.
    if (arguments.action == DaemonArguments::Action::ResetAdminPassword) {
        umask(077);
        return g_ResetAdminPasswordOffline(arguments.value, std::cout, std::cerr);
    }
    g_TuneHeap();
    daemon_init();
    std::signal(SIGPIPE, SIG_IGN);
    check_running();
    return main_loop();
}
