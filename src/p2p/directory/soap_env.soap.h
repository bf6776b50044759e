// The SOAP runtime's own header and fault serializers, shared by every
// service compiled into one program (each service's code lives in a C++
// namespace of its own). Left empty on purpose: soapcpp2 adds the defaults.
