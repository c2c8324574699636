// The os_operations module.
