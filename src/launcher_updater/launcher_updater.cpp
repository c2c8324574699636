// The launcher_updater module.
