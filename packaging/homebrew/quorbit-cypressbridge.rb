# Homebrew formula for the bridge, installing the universal macOS executable (Intel and Apple
# silicon). scripts/release/macos-package.sh fills in the version, the archive's address and its
# SHA-256 and writes the result beside the archives; put that file in a tap.
class QuorbitCypressbridge < Formula
  desc "Runs Cypress tests in browsers on the quorbit platform"
  homepage "https://quorbit.invalid/"
  url "@URL@"
  version "@VERSION@"
  sha256 "@SHA256@"
  license :cannot_represent

  depends_on macos: :catalina

  def install
    bin.install "quorbit-cypressbridge"
    doc.install "README.md", "LICENSE", "CHANGELOG.md"
  end

  test do
    assert_equal "quorbit-cypressbridge #{version}\n", shell_output("#{bin}/quorbit-cypressbridge --bridgeversion")
  end
end
