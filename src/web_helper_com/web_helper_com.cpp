// The web_helper_com module.
