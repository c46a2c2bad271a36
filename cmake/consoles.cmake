# The two web consoles: each npm project is installed from its lock file
# (`npm ci`), built by Vite into the build tree, and its dist/ turned into a
# C++ table of embedded files. Nothing is downloaded but npm packages: no
# browser, no prebuilt toolchain.
find_program(QUORVEL_NPM npm REQUIRED)

# The consoles build the application host name from the route domain; they
# take the server's own default so the two cannot drift apart.
file(STRINGS ${CMAKE_SOURCE_DIR}/internal/config/config.h route_domain_line REGEX "kDevRouteDomain = ")
string(REGEX REPLACE ".*kDevRouteDomain = \"([^\"]+)\".*" "\\1" QUORVEL_ROUTE_DOMAIN "${route_domain_line}")
if(NOT QUORVEL_ROUTE_DOMAIN)
  message(FATAL_ERROR "kDevRouteDomain not found in internal/config/config.h")
endif()

set(QUORVEL_CONSOLE_SOURCES)

# quorvel_console(NAME SYMBOL): internal/NAME/web, embedded as SYMBOL().
# Sets QUORVEL_<NAME>_DIST to the built dist/ directory.
function(quorvel_console name symbol)
  set(web ${CMAKE_SOURCE_DIR}/internal/${name}/web)
  set(work ${CMAKE_BINARY_DIR}/consoles/${name})
  set(dist ${work}/dist)
  set(installed ${work}/npm-ci.stamp)
  set(generated ${CMAKE_BINARY_DIR}/generated/embedded_${name}.cpp)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${web}/src/* ${web}/public/*)
  add_custom_command(
    OUTPUT ${installed}
    COMMAND ${CMAKE_COMMAND} -E env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
            ${QUORVEL_NPM} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${installed}
    WORKING_DIRECTORY ${web}
    DEPENDS ${web}/package.json ${web}/package-lock.json
    COMMENT "Installing the ${name} console's npm packages"
    VERBATIM)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E env VITE_ROUTE_DOMAIN=${QUORVEL_ROUTE_DOMAIN}
            ${QUORVEL_NPM} run build --silent -- --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DDIR=${dist} -DOUT=${generated} -DSYMBOL=${symbol}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_dist.cmake
    WORKING_DIRECTORY ${web}
    DEPENDS ${installed} ${sources} ${web}/index.html ${web}/vite.config.ts ${web}/tsconfig.json
            ${CMAKE_SOURCE_DIR}/cmake/embed_dist.cmake ${CMAKE_SOURCE_DIR}/internal/config/config.h
    COMMENT "Building the ${name} console"
    VERBATIM)
  set(QUORVEL_CONSOLE_SOURCES ${QUORVEL_CONSOLE_SOURCES} ${generated} PARENT_SCOPE)
  string(TOUPPER ${name} upper)
  set(QUORVEL_${upper}_DIST ${dist} PARENT_SCOPE)
  set(QUORVEL_${upper}_WEB ${web} PARENT_SCOPE)
endfunction()

quorvel_console(panel panelFiles)
quorvel_console(nocpanel nocpanelFiles)
