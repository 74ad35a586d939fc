# A launcher built for the local service stand-in (make run): its hosts are on
# loopback and its manifest and update keys are key pairs made here, at build
# time, whose private halves only the stand-in reads. A normal build leaves
# all of this out.
option(CVX_DEV_SERVICE "Build the launcher for the local service stand-in" OFF)
if(CVX_DEV_SERVICE)
  set(CVX_DEV_DIR ${CMAKE_BINARY_DIR}/dev-service)
  set(CVX_DEV_KEY ${CVX_DEV_DIR}/manifest-key.pem)
  set(CVX_DEV_API_PORT 8787 CACHE STRING "API host port of the local stand-in")
  set(CVX_DEV_DOWNLOAD_PORT 8788 CACHE STRING "Download host port of the local stand-in")
  set(CVX_DEV_RELAY_PORT 8789 CACHE STRING "Peer relay port of the local stand-in")
  file(MAKE_DIRECTORY ${CVX_DEV_DIR})
  find_program(OPENSSL_PROGRAM openssl REQUIRED)
  if(NOT EXISTS ${CVX_DEV_KEY})
    execute_process(COMMAND ${OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${CVX_DEV_KEY}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make the stand-in's key pair")
    endif()
    file(CHMOD ${CVX_DEV_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  # The raw public key is the last 32 bytes of its DER form.
  execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -in ${CVX_DEV_KEY} -pubout -outform DER
                  OUTPUT_FILE ${CVX_DEV_DIR}/manifest-key.pub.der RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not read the stand-in's public key")
  endif()
  file(READ ${CVX_DEV_DIR}/manifest-key.pub.der der HEX)
  string(LENGTH "${der}" der_len)
  math(EXPR start "${der_len} - 64")
  string(SUBSTRING "${der}" ${start} 64 CVX_DEV_PUBKEY)

  # The update packages' key pair, made by Debian's minisign (no password):
  # the launcher carries the base64 of its public-key file.
  set(CVX_DEV_UPDATE_KEY ${CVX_DEV_DIR}/update-key.minisign)
  set(CVX_DEV_UPDATE_PUB ${CVX_DEV_DIR}/update-key.pub)
  find_program(MINISIGN_PROGRAM minisign REQUIRED)
  if(NOT EXISTS ${CVX_DEV_UPDATE_KEY})
    execute_process(COMMAND ${MINISIGN_PROGRAM} -G -W -f -p ${CVX_DEV_UPDATE_PUB} -s ${CVX_DEV_UPDATE_KEY}
                    OUTPUT_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not make the stand-in's update key pair")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${CVX_DEV_UPDATE_PUB} OUTPUT_VARIABLE CVX_DEV_UPDATE_PUBKEY RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not read the stand-in's update public key")
  endif()

  set(CVX_API_BASE "http://127.0.0.1:${CVX_DEV_API_PORT}/api/v1")
  set(CVX_DOWNLOAD_BASE "http://127.0.0.1:${CVX_DEV_DOWNLOAD_PORT}")
  # The relay speaks TLS with a certificate of the stand-in's own authority,
  # which this launcher trusts.
  include(${CMAKE_SOURCE_DIR}/cmake/stand_in_tls.cmake)
  set(CVX_RELAY_BASE "wss://127.0.0.1:${CVX_DEV_RELAY_PORT}/api/v1/p2p/relay")
  set(CVX_CA_FILE "${CVX_STAND_IN_CA_FILE}")
  set(CVX_API_KEY "devserver-api-key-0000000000000000000000001")
  set(CVX_LAUNCHER_KEY "DevLauncherKey000000000000000001")
  set(CVX_MANIFEST_PUBKEY "${CVX_DEV_PUBKEY}")
  set(CVX_UPDATE_PUBKEY "${CVX_DEV_UPDATE_PUBKEY}")
  file(WRITE ${CVX_DEV_DIR}/settings.env
    "API_PORT=${CVX_DEV_API_PORT}\nDOWNLOAD_PORT=${CVX_DEV_DOWNLOAD_PORT}\nRELAY_PORT=${CVX_DEV_RELAY_PORT}\nKEY=${CVX_DEV_KEY}\nAPI_KEY=${CVX_API_KEY}\nLAUNCHER_KEY=${CVX_LAUNCHER_KEY}\nPUBKEY=${CVX_DEV_PUBKEY}\nUPDATE_KEY=${CVX_DEV_UPDATE_KEY}\n")
endif()
