# The pages use the shared helpers (invariants, results) of the core.
target_link_libraries(brannix_gui PUBLIC brannix_core)
