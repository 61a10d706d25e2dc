# What a router image needs from the two programs: small, and nothing at run
# time but the C library. Applied to the product's own targets only (the test
# programs keep exceptions and RTTI for GoogleTest). Generator expressions,
# not CMAKE_CXX_FLAGS_RELEASE: the OpenWrt package build replaces those with
# -DNDEBUG alone.
set(ORVIK_PRODUCT_LIBRARIES orvik_common orvik_protocol orvik_coordinator_lib orvik_slave_lib)
set(ORVIK_PROGRAMS orvik_coordinator orvik_slave)

set(orvik_release "$<CONFIG:Release,MinSizeRel>")
foreach(target ${ORVIK_PRODUCT_LIBRARIES} ${ORVIK_PROGRAMS})
  target_compile_options(${target} PRIVATE
    "$<${orvik_release}:-Os;-ffunction-sections;-fdata-sections;-fno-exceptions;-fno-rtti;-fno-asynchronous-unwind-tables;-fno-unwind-tables>")
endforeach()
foreach(target ${ORVIK_PROGRAMS})
  # --as-needed before the libraries the compiler driver adds (libstdc++,
  # libm): nothing in the programs uses them, so they are not recorded.
  target_link_options(${target} PRIVATE
    "$<${orvik_release}:-Wl,--gc-sections;-Wl,--as-needed;-static-libgcc>")
endforeach()

install(TARGETS ${ORVIK_PROGRAMS} RUNTIME DESTINATION sbin)

# Link-time optimisation (GCC): inlines across the modules and drops what
# no path reaches; a few KiB on ARM.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT orvik_ipo_supported OUTPUT orvik_ipo_output LANGUAGES CXX)
  if(orvik_ipo_supported)
    foreach(target ${ORVIK_PRODUCT_LIBRARIES} ${ORVIK_PROGRAMS})
      set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION_RELEASE TRUE)
    endforeach()
  endif()
endif()
