# The stand-in's relay speaks TLS, as the service's does. Its certificate
# authority and certificates are made here, at configure time, once per build
# folder; tests and the launcher built for `make run` trust that authority.
# No key material is kept in the tree.
include_guard(GLOBAL)
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(CVX_STAND_IN_TLS_DIR ${CMAKE_BINARY_DIR}/stand-in-tls)
set(CVX_STAND_IN_CA_FILE ${CVX_STAND_IN_TLS_DIR}/ca.pem)

function(cvx_tls_run)
  execute_process(COMMAND ${OPENSSL_PROGRAM} ${ARGN} WORKING_DIRECTORY ${CVX_STAND_IN_TLS_DIR}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not make the stand-in's TLS certificates: ${out}")
  endif()
endfunction()

# A server certificate `name`.pem (with `name`.key) signed by the authority,
# for the subject alternative names `san`.
function(cvx_stand_in_certificate name san serial)
  file(WRITE ${CVX_STAND_IN_TLS_DIR}/${name}.ext
    "subjectAltName=${san}\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n")
  cvx_tls_run(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ${name}.key
              -out ${name}.csr -subj "/CN=Corvantis stand-in ${name}")
  cvx_tls_run(x509 -req -in ${name}.csr -CA ca.pem -CAkey ca.key -set_serial ${serial} -days 3650
              -out ${name}.pem -extfile ${name}.ext)
endfunction()

set(cvx_tls_files ca.pem relay.pem relay.key other-host.pem other-host.key)
set(cvx_tls_complete TRUE)
foreach(f ${cvx_tls_files})
  if(NOT EXISTS ${CVX_STAND_IN_TLS_DIR}/${f})
    set(cvx_tls_complete FALSE)
  endif()
endforeach()
if(NOT cvx_tls_complete)
  file(REMOVE_RECURSE ${CVX_STAND_IN_TLS_DIR})
  file(MAKE_DIRECTORY ${CVX_STAND_IN_TLS_DIR})
  cvx_tls_run(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem
              -days 3650 -subj "/CN=Corvantis stand-in CA" -addext "basicConstraints=critical,CA:TRUE"
              -addext "keyUsage=critical,keyCertSign,cRLSign")
  # The relay on loopback, and one for a host the relay is not, to show that
  # a trusted authority is not enough.
  cvx_stand_in_certificate(relay "IP:127.0.0.1,DNS:localhost" 2)
  cvx_stand_in_certificate(other-host "DNS:relay.invalid" 3)
  file(CHMOD ${CVX_STAND_IN_TLS_DIR}/ca.key ${CVX_STAND_IN_TLS_DIR}/relay.key ${CVX_STAND_IN_TLS_DIR}/other-host.key
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
