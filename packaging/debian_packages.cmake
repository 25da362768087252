# CPack settings for the three Debian packages (`./run package`, cpack -G DEB).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VENDOR "Quenbrook")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quenbrook bridge maintainers <maintainers@quenbrook.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL bridge refitter station_tools)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; what the programs load or run by name is listed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs are stripped; their symbols, for reading the crash logs' minidumps, go into
# -dbgsym packages (.ddeb) found by build id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_BRIDGE_PACKAGE_NAME zelbridge)
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SECTION net)
# dpkg-shlibdeps adds libqt6gui6, which also carries the offscreen and xcb platform plugins
# the window loads at start.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_DEPENDS "adduser")
# Without a CJK font the window shows Chinese and Japanese names as empty boxes; without the
# CA certificates only pinned keys vouch for recorders served over HTTPS.
set(CPACK_DEBIAN_BRIDGE_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei, ca-certificates")
set(CPACK_DEBIAN_BRIDGE_PACKAGE_SUGGESTS "zel-station-tools")
set(CPACK_DEBIAN_BRIDGE_DESCRIPTION
"links network video recorders to the monitoring station
The bridge keeps one connection to the monitoring station per configured link,
logs in, registers the recorder with its channels and reports video loss,
motion, tamper and disk health. It runs as the systemd service zelbridge
(headless) or in a desktop session with its window in the notification area.")
set(scripts ${CMAKE_CURRENT_BINARY_DIR}/debian/zelbridge)
foreach(script postinst prerm postrm)
  configure_file(debian/zelbridge/${script} ${scripts}/${script} @ONLY)
endforeach()
set(CPACK_DEBIAN_BRIDGE_PACKAGE_CONTROL_EXTRA ${scripts}/postinst ${scripts}/prerm ${scripts}/postrm)

set(CPACK_DEBIAN_REFITTER_PACKAGE_NAME refitter)
set(CPACK_DEBIAN_REFITTER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_REFITTER_DESCRIPTION
"self-contained patch program and its builder
One patch is one program: refitter with its profile and its payload appended.
It finds the installed product, checks its version, stops its processes,
copies the payload over the installation and reports the result. refitter-pack
checks a profile and payload and builds patches from the installed program.")

set(CPACK_DEBIAN_STATION_TOOLS_PACKAGE_NAME zel-station-tools)
set(CPACK_DEBIAN_STATION_TOOLS_PACKAGE_SECTION net)
# The recorder simulators are Python programs; their --tls makes its certificate with openssl.
set(CPACK_DEBIAN_STATION_TOOLS_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_STATION_TOOLS_PACKAGE_RECOMMENDS "openssl")
set(CPACK_DEBIAN_STATION_TOOLS_DESCRIPTION
"station stand-in and the tools that write the bridge's files
zel-station plays the monitoring station, zel-station-ctl its named events and
settings files, zel-account writes the station's account database and
zel-links the bridge's link file. raysharp-sim and uniview-sim simulate
recorders of both families on loopback addresses.")

include(CPack)
