# Rails' own Action Cable server, standalone in puma, for the cloud client's tests:
#
#   ruby rails_cable_server.rb ADDRESS PORT [CERT KEY]     (PORT 0: any free port; CERT KEY: TLS)
#
# Prints "listening PORT" once it takes connections, then one line per event it sees:
# "connected TOKEN", "command COMMAND IDENTIFIER" (every command a client sends, before the
# server acts on it), "subscribed" / "rejected" / "unconfirmed" (what the channel did with a
# subscribe), "appear N" (the printers a client reported), "disconnected".
# Reads commands on its standard input, one a line:
#   mode confirm|reject|ignore   what the channel does with the next subscribes (default confirm)
#   restart                      ActionCable.server.restart
#   broadcast JSON               sends JSON to every subscriber of the channel
#   quit
# A connection needs "Authorization: Bearer TOKEN"; the token "unauthorized" is refused as Rails
# refuses one (reject_unauthorized_connection).
require "action_cable"
require "logger"
require "json"
require "puma"
require "puma/events"

$stdout.sync = true
EVENTS = Mutex.new
def event(text) = EVENTS.synchronize { $stdout.puts(text) }

$mode = "confirm"

module Cable
  class Connection < ActionCable::Connection::Base
    identified_by :token

    def connect
      token = request.headers["Authorization"].to_s.delete_prefix("Bearer ")
      reject_unauthorized_connection if token.empty? || token == "unauthorized"
      self.token = token
      event("connected #{token}")
    end

    def disconnect
      event("disconnected")
    end
  end
end

class CloudPrintChannel < ActionCable::Channel::Base
  def subscribed
    case $mode
    when "reject"
      event("rejected")
      reject
    when "ignore"
      event("unconfirmed")
      defer_subscription_confirmation!
    else
      stream_from "cloud_print"
      event("subscribed")
    end
  end

  def appear(data)
    event("appear #{Array(data["printers"]).size}")
  end

  private

  # Sent once the stream is set up: a broadcast from then on reaches the subscriber.
  def transmit_subscription_confirmation
    super
    event("confirmed")
  end
end

# Every command as it arrives, before Action Cable acts on it.
ActionCable::Connection::Subscriptions.prepend(Module.new do
  def execute_command(data)
    event("command #{data["command"]} #{data["identifier"]}")
    super
  end
end)

# Rails drops, without a word, a message that arrives before the connection's socket has marked
# itself open (just after it wrote the handshake's answer): such a message is shown as
# "dropped MESSAGE".
ActionCable::Connection::ClientSocket.prepend(Module.new do
  private def receive_message(data)
    event("dropped #{data}") unless @ready_state == ActionCable::Connection::ClientSocket::OPEN
    super
  end
end)

logger = Logger.new(ENV["RAILS_CABLE_LOG"] || File::NULL)
ActionCable.server.config.logger = logger
ActionCable.server.config.cable = { "adapter" => "async" }
ActionCable.server.config.connection_class = -> { Cable::Connection }
ActionCable.server.config.disable_request_forgery_protection = true

address, port, cert, key = ARGV
app = Rack::Builder.new { map("/cable") { run ActionCable.server } }.to_app
server = Puma::Server.new(app, Puma::Events.new(File.open(File::NULL, "w"), $stderr), min_threads: 0, max_threads: 16)
listener =
  if cert
    ctx = Puma::MiniSSL::Context.new
    ctx.cert = cert
    ctx.key = key
    ctx.verify_mode = Puma::MiniSSL::VERIFY_NONE
    server.binder.add_ssl_listener(address, Integer(port), ctx)
  else
    server.binder.add_tcp_listener(address, Integer(port))
  end
server.run
event("listening #{listener.addr[1]}")

$stdin.each_line do |line|
  command, argument = line.chomp.split(" ", 2)
  case command
  when "mode" then $mode = argument
  when "restart" then ActionCable.server.restart
  when "broadcast" then ActionCable.server.broadcast("cloud_print", JSON.parse(argument))
  when "quit" then break
  end
end
server.stop(true)
