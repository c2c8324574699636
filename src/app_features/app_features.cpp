// The app_features module.
