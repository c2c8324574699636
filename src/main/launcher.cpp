/*
 * Starts the launcher process: it refuses to run beside another instance, sets up the log,
 * registers the two bridge senders as managed state for command bodies, and hands the shell its
 * tray, invoke and setup handlers. The bridge channels are made first. Their receiving ends and
 * the event sender wait in a SetupState until the shell's setup hook spawns the two helper tasks
 * on the async runtime. launcher_main returns, with 101, only when the settings fail or the shell
 * stops.
 */
#include "main/launcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "app_features/app_features.hpp"
#include "logging/logging.hpp"
#include "main/command_table.hpp"
#include "main/compiled_settings.hpp"
#include "platform/process_list.hpp"
#include "platform/std_streams.hpp"
#include "utils/runtime.hpp"
#include "web_helper_com/web_helper_com.hpp"

namespace orvex::main {

bool check_already_running(std::string_view exe_name) {
    int count = 0;
    for (auto pid : platform::processes_named(exe_name)) {
        std::cout << "found process " << pid << "\n";
        ++count;
    }
    std::cout.flush();
    // A single match, such as this process itself, is not enough; a second process with the same
    // name makes the count reach 2.
    return count >= 2;
}

namespace {

// What the setup hook holds from launcher_main: the channel ends for the helper bridge's tasks.
struct SetupState {
    web_helper_com::Receiver<std::string> startup_rx;
    web_helper_com::Receiver<std::string> process_input_rx;
    web_helper_com::Sender<web_helper_com::FrontendEvent> frontend_event_tx;
    web_helper_com::Receiver<web_helper_com::FrontendEvent> frontend_event_rx;
};

void launcher_setup(shell::AppHandle& app, const std::shared_ptr<SetupState>& ends) {
    logging::info(logging::target::app, "Launcher Setup...");
    auto resource_dir = app.resource_dir();
    if (!resource_dir) {
        std::cerr << "Did not found the Web Helper Resource Path" << std::endl;
        // _Exit ends the process at once without running exit handlers, which is why endl flushes
        // the message first.
        std::_Exit(101);
    }
    std::filesystem::path helper =
        shell::resolve_resource(*resource_dir, std::string(web_helper_relative_path));
    // Both tasks run until the process ends; no handle of either is kept.
    boost::asio::co_spawn(utils::runtime(),
                          web_helper_com::startup_channel_loop(
                              std::move(ends->startup_rx), std::move(ends->process_input_rx),
                              std::move(ends->frontend_event_tx), helper),
                          boost::asio::detached);
    boost::asio::co_spawn(
        utils::runtime(),
        web_helper_com::forward_events_to_ui(std::move(ends->frontend_event_rx), app),
        boost::asio::detached);
    logging::info(logging::target::app, "Launcher Setup finished");
}

}  // namespace

int launcher_main(int argc, char** argv) {
    logging::silence_until_setup();
    web_helper_com::BridgeChannels channels = web_helper_com::make_bridge_channels();

    if (check_already_running(launcher_exe_name)) {
        std::cout << "Launcher is already running -> terminating this execution!" << std::endl;
        std::exit(1);
    }
    std::cout << "No additional Launcher .exe's detected" << std::endl;

    // A logging failure is reported and start-up goes on.
    if (auto set_up = logging::setup_logger(); !set_up) {
        logging::error(logging::target::app,
                       "Failed logging setup to file! \n -> " + set_up.error());
    } else {
        logging::info(logging::target::app, "Logging setup successfully!");
    }

    auto state = std::make_shared<shell::StateRegistry>();
    // Command bodies that take State<AsyncProcInputTx> or State<AsyncStartUpTx> are handed these
    // instances, looked up by type.
    state->manage(
        std::make_shared<web_helper_com::AsyncProcInputTx>(std::move(channels.process_input_tx)));
    state->manage(std::make_shared<web_helper_com::AsyncStartUpTx>(std::move(channels.startup_tx)));
    auto setup_state = std::make_shared<SetupState>(
        SetupState{std::move(channels.startup_rx), std::move(channels.process_input_rx),
                   std::move(channels.frontend_event_tx), std::move(channels.frontend_event_rx)});

    shell::Handlers handlers;
    handlers.tray = [](shell::AppHandle& app, const shell::TrayEvent& e) {
        app_features::handle_tray_event(app, e);
    };
    handlers.invoke = [](shell::AppHandle& app, shell::InvokeCall call) {
        main::dispatch_command(app, std::move(call));
    };
    // The hook holds a copy of the shared_ptr, which keeps the channel ends alive until setup
    // runs.
    handlers.setup = [setup_state](shell::AppHandle& app) { launcher_setup(app, setup_state); };

    auto settings = main::compiled_settings();
    if (!settings) {
        std::cerr << "error while running the application: " << settings.error() << std::endl;
        return 101;
    }
    // Any return from run is treated as a failure: a normal end is reported as "the shell ended"
    // and still exits with 101.
    auto ran = shell::run(**settings, std::move(handlers), state, argc, argv);
    std::cerr << "error while running the application: "
              << (ran ? std::string("the shell ended") : ran.error()) << std::endl;
    return 101;
}

int entry_point(int argc, char** argv) {
    platform::prepare_standard_streams();
    return launcher_main(argc, argv);
}

}  // namespace orvex::main
