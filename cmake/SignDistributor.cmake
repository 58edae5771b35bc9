# Signs a DISTRIBUTOR text: the text, a blank line and the Base64 signature
# (SHA-256, the maker's private key). Run with -P and
#   -DOPENSSL=<program> -DKEY=<private pem> -DIN=<text> -DOUT=<signed file>
execute_process(COMMAND ${OPENSSL} dgst -sha256 -sign ${KEY} -out ${OUT}.sig ${IN}
  RESULT_VARIABLE sign_result)
if(NOT sign_result EQUAL 0)
  message(FATAL_ERROR "Signing ${IN} failed")
endif()
execute_process(COMMAND ${OPENSSL} base64 -A -in ${OUT}.sig
  OUTPUT_VARIABLE signature RESULT_VARIABLE base64_result)
if(NOT base64_result EQUAL 0)
  message(FATAL_ERROR "Encoding the signature of ${IN} failed")
endif()
file(READ ${IN} text)
file(WRITE ${OUT} "${text}\n\n${signature}\n")
file(REMOVE ${OUT}.sig)
